#pragma once

// The writer classes behind ILogWriter.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/LoggerThread.h"

namespace quillon {

/// The writer: appender list, level filter and logger thread.
class TCustomLogWriter : public ILogWriter {
public:
    explicit TCustomLogWriter(TLogType aLogLevel);
    TCustomLogWriter(std::vector<std::shared_ptr<ILogAppender>> aLogAppenders, TLogType aLogLevel);
    ~TCustomLogWriter() override;

    /// Creates the logger thread, gives it the handler and starts it. Called once.
    void Initialize(TQuillonEventsHandler* aEventsHandler);

    std::vector<std::string> GetAppendersClassNames() const override;
    std::shared_ptr<ILogAppender> GetAppenders(int aIndex) const override;
    void AddAppender(std::shared_ptr<ILogAppender> aAppender) override;
    void DelAppender(const std::shared_ptr<ILogAppender>& aAppender) override;
    int AppendersCount() const override;
    void Log(TLogType aType, std::string_view aMessage, std::string_view aTag) override;
    using ILogWriter::Log;

protected:
    /// Stops the logger thread (see ~TCustomLogWriter). The most derived writer calls it in
    /// its own destructor, so that a handler logging through the writer while it drains
    /// still reaches a whole object.
    void Shutdown() noexcept;
    /// Log with a message the writer may keep as it is.
    void LogText(TLogType aType, std::string aMessage, std::string_view aTag);

private:
    // Shared with the logger thread, which may outlive the writer: released from inside one
    // of its own callbacks, the writer cannot wait for the run, which then ends on its own.
    std::shared_ptr<TLoggerThread::TAppenderList> FLogAppenders;
    std::shared_ptr<TLoggerThread> FLoggerThread;
    TLogType FLogLevel;
};

class TLogWriter final : public TCustomLogWriter {
public:
    using TCustomLogWriter::Log;
    using TCustomLogWriter::TCustomLogWriter;
    ~TLogWriter() override { Shutdown(); }

    void Debug(std::string_view aMessage, std::string_view aTag) override;
    void Debug(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void DebugFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Info(std::string_view aMessage, std::string_view aTag) override;
    void Info(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void InfoFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Warn(std::string_view aMessage, std::string_view aTag) override;
    void Warn(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void WarnFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Error(std::string_view aMessage, std::string_view aTag) override;
    void Error(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void ErrorFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Log(TLogType aType, std::string_view aMessage, TParams aParams,
             std::string_view aTag) override;
    void LogFmt(TLogType aType, std::string_view aMessage, TParams aParams,
                std::string_view aTag) override;
};

} // namespace quillon

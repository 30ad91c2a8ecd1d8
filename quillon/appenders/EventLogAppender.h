#pragma once

// The Windows Event Log appender (Windows only): every row becomes one event of an event
// source whose name the program gives, in the Application log.
//
//   auto events = std::make_shared<quillon::TQuillonEventLogAppender>("My Service");
//   auto log = quillon::BuildLogWriter({events});
//   log->Error("Cannot open the database", "DB"); // an Error event of "My Service"
//
// Error rows become error events, Warning rows warnings, Info and Debug rows information
// events; the event's one string is the row (by default the message and the tag), in UTF-16,
// cut at 31,839 characters. Event ID and category are 0: with no message file registered for
// the source, the Event Viewer shows the row after its note that the description is missing.

#include <memory>
#include <string>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"

namespace quillon {

/// Reports rows to the Windows Event Log. Every operation after the constructor runs on the
/// appender's worker.
class QUILLON_API TQuillonEventLogAppender : public TQuillonAppenderBase {
public:
    /// aSourceName: the event source, 1 to 255 characters, no backslash and no control
    /// character (platform::EArgumentException otherwise). aLogFormat renders the event's
    /// text (see TQuillonAppenderBase).
    explicit TQuillonEventLogAppender(std::string aSourceName,
                                      std::string aLogFormat = "%3:s [%4:s]");
    ~TQuillonEventLogAppender() override;
    TQuillonEventLogAppender(const TQuillonEventLogAppender&) = delete;
    TQuillonEventLogAppender& operator=(const TQuillonEventLogAppender&) = delete;

    /// Base Setup, then registers the event source (RegisterEventSourceW); raises
    /// EInOutError naming the source and the system's reason.
    void Setup() override;
    /// Reports one event; raises EInOutError when the system refuses it.
    void WriteLog(const TLogItem& aLogItem) override;
    /// Deregisters the event source.
    void TearDown() override;
    /// Registers the source anew; Restarted tells whether that worked. Never raises.
    void TryToRestart(bool& Restarted) override;

    /// The event source's name.
    const std::string& SourceName() const noexcept { return fSourceName; }

private:
    struct TState;

    std::string fSourceName;
    std::unique_ptr<TState> fState;
};

} // namespace quillon

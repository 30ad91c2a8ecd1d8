#include "sample/QuillonConfig.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "quillon/fileappender/FileAppender.h"
#include "quillon/runtime/DateTime.h"

namespace quillon::sample {

namespace {

constexpr int cMaxBackupFileCount = 90;
constexpr int cMaxFileSizeInKiloByte = 10000;
constexpr const char* cLogsFolder = "..\\..";
constexpr const char* cLogFileNamePrefix = "%0:s %1:2.2d ";
constexpr const char* cStartUpStampPattern = "yyyymmddhhnnsszzz";
constexpr const char* cLogFormat = "%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]";

struct TConfigState {
    std::mutex Mutex;
    std::shared_ptr<ILogWriter> Writer;
    std::string CurrentLogFileName;
};

// Never destroyed: threads of the sample may still ask for the writer while the process
// exits, and must then find an empty slot rather than a destroyed one.
TConfigState& State() {
    static TConfigState& state = *new TConfigState;
    return state;
}

} // namespace

std::shared_ptr<ILogWriter> Log() {
    TConfigState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    return state.Writer;
}

void InitializeQuillonConfig() {
    TConfigState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    if (state.Writer) {
        throw std::logic_error("The sample's log writer already exists");
    }
    const std::string stamp = platform::FormatDateTime(cStartUpStampPattern, platform::Now());
    auto appender = std::make_shared<TQuillonFileAppender>(
        cMaxBackupFileCount, cMaxFileSizeInKiloByte, cLogsFolder, TFileAppenderOptions{},
        cLogFileNamePrefix + stamp, cLogFormat, nullptr);
    // Asked before the appender's thread runs; the layout has no tag, so any tag will do.
    std::string fileName = appender->GetLogFileName("", 0);
    state.Writer = BuildLogWriter({std::move(appender)}, nullptr, TLogType::Debug);
    state.CurrentLogFileName = std::move(fileName);
}

void FinalizeQuillonConfig() noexcept {
    TConfigState& state = State();
    std::shared_ptr<ILogWriter> writer;
    {
        std::lock_guard<std::mutex> lock(state.Mutex);
        writer.swap(state.Writer);
        state.CurrentLogFileName.clear();
    }
    if (!writer) {
        return;
    }
    // A thread still logging through a reference it fetched before the swap would otherwise
    // destroy the writer itself, after the program believes it gone. Nobody can fetch a new
    // one now, so this wait ends with that thread's message.
    while (writer.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.reset();
}

std::string CurrentLogFileName() {
    TConfigState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    return state.CurrentLogFileName;
}

} // namespace quillon::sample

#include "quillon/core/internal/WriterRegistry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "quillon/core/internal/LogWriter.h"
#include "quillon/platform/DateTime.h"
#include "quillon/platform/Encoding.h"

namespace quillon {

namespace {

const char* SignalName(int aSignal) noexcept {
    switch (aSignal) {
    case SIGSEGV:
        return "SIGSEGV";
    case platform::cSignalBus:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

/// The tag of the rows that the library writes about the process's end.
constexpr std::string_view cFatalTag = "QUILLON";

void DrainAtExit() noexcept {
    TWriterRegistry::Instance().DrainAll(TDrainCause::Exit);
}

} // namespace

TWriterRegistry& TWriterRegistry::Instance() {
    // Never destroyed: writers may be released during static destruction, after the exit
    // drain, and must still find it.
    static TWriterRegistry* const registry = new TWriterRegistry(); // NOLINT
    return *registry;
}

void TWriterRegistry::Join(const std::shared_ptr<TCustomLogWriter>& aWriter) {
    TEntry entry;
    entry.Writer = aWriter;
    entry.Raw = aWriter.get();
    for (std::size_t i = 0; i < cFatalSignals.size(); ++i) {
        entry.FatalMessages[i] = "Fatal signal " + std::to_string(cFatalSignals[i]) + " (" +
                                 SignalName(cFatalSignals[i]) + ")";
        entry.FatalMessages[i].reserve(entry.FatalMessages[i].size()); // room of its own
        entry.FatalItems[i] =
            std::make_unique<TLogItem>(TLogType::Error, std::string(), std::string(), 0.0, 0);
    }
    std::lock_guard<std::mutex> lock(FLock);
    if (FPid == 0) {
        FPid = static_cast<std::uint32_t>(::getpid());
        // What the drain at exit may touch must outlive it: objects with static storage
        // are destroyed in the reverse order of their construction, among the exit
        // handlers. So they are made before the handlers are registered.
        (void)platform::TEncoding::Default();
        (void)platform::DefaultFormatSettings();
        (void)GetDefaultFormatSettings();
        std::atexit(&DrainAtExit);
        platform::AtQuickExit(&DrainAtExit);
    }
    FEntries.push_back(std::move(entry));
}

std::vector<std::shared_ptr<TCustomLogWriter>> TWriterRegistry::LiveWriters() {
    std::vector<std::shared_ptr<TCustomLogWriter>> writers;
    std::lock_guard<std::mutex> lock(FLock);
    // A forked child has the writers' memory but not their threads: nothing to drain.
    if (FPid != static_cast<std::uint32_t>(::getpid())) {
        return writers;
    }
    writers.reserve(FEntries.size());
    for (const auto& entry : FEntries) {
        if (auto writer = entry.Writer.lock()) {
            writers.push_back(std::move(writer));
        }
    }
    return writers;
}

void TWriterRegistry::Left(const TCustomLogWriter* aWriter) noexcept {
    std::lock_guard<std::mutex> lock(FLock);
    std::erase_if(FEntries, [&](const TEntry& e) { return e.Raw == aWriter; });
}

bool TWriterRegistry::ReleasesUnderway() {
    std::lock_guard<std::mutex> lock(FLock);
    return std::any_of(FEntries.begin(), FEntries.end(),
                       [](const TEntry& e) { return e.Writer.expired(); });
}

void TWriterRegistry::DrainAll(TDrainCause aCause) noexcept {
    // A release takes at most the stall time-out and what it writes.
    const auto bound = [] {
        return std::chrono::steady_clock::now() +
               std::chrono::milliseconds(TLoggerThread::TAppenderAdapter::StallTimeoutMs.load() +
                                         5000);
    };
    if (aCause == TDrainCause::Exit && FSignalUnderway.load(std::memory_order_acquire)) {
        // A termination signal is being handled on its own thread, which ends the process
        // with that signal once it has drained: wait for that rather than exit otherwise.
        const auto until = bound();
        while (FSignalUnderway.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    try {
        std::lock_guard<std::mutex> drain(FDrainLock);
        std::vector<std::shared_ptr<TCustomLogWriter>> writers = LiveWriters();
        // Every logger thread is asked first, so that they all write side by side.
        for (const auto& writer : writers) {
            writer->BeginDrain(aCause);
        }
        for (const auto& writer : writers) {
            writer->FinishDrain();
        }
        writers.clear(); // may be the last references: those releases are waited for too
        const auto until = bound();
        while (ReleasesUnderway() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        // No room to list the writers: nothing more can be done at this point.
    }
}

bool TWriterRegistry::FlushAll(std::chrono::steady_clock::time_point aDeadline) noexcept {
    try {
        std::vector<std::shared_ptr<TCustomLogWriter>> writers = LiveWriters();
        std::vector<std::pair<TCustomLogWriter*, std::shared_ptr<TFlushTicket>>> tickets;
        bool all = true;
        for (const auto& writer : writers) {
            try {
                tickets.emplace_back(writer.get(), writer->PostFlush(aDeadline));
            } catch (...) {
                all = false;
            }
        }
        for (const auto& [writer, ticket] : tickets) {
            std::string problem;
            all = writer->AwaitFlush(*ticket, aDeadline, std::chrono::milliseconds(0), problem) &&
                  all;
        }
        return all;
    } catch (...) {
        return false;
    }
}

bool TWriterRegistry::WriteFatalRows(int aSignal, TDateTime aTimeStamp, std::uint32_t aThreadID,
                                     std::chrono::steady_clock::time_point aDeadline) noexcept {
    std::size_t index = 0;
    while (index < cFatalSignals.size() && cFatalSignals[index] != aSignal) {
        ++index;
    }
    if (index == cFatalSignals.size()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FPid != static_cast<std::uint32_t>(::getpid())) {
            return false;
        }
        for (auto& entry : FEntries) {
            auto writer = entry.Writer.lock();
            std::unique_ptr<TLogItem>& item = entry.FatalItems[index];
            if (!writer || !item) {
                continue;
            }
            // Moves only: the heap may be what the crash broke.
            *item = TLogItem(TLogType::Error, std::move(entry.FatalMessages[index]),
                             std::string(cFatalTag), aTimeStamp, aThreadID);
            writer->PutRow(item);
        }
    }
    return FlushAll(aDeadline);
}

} // namespace quillon

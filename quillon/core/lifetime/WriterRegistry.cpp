#include "quillon/core/lifetime/WriterRegistry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>
#include <thread>

#include "quillon/core/ThreadRing.h"
#include "quillon/core/internal/AppenderThread.h"
#include "quillon/core/internal/FlushMarks.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/platform/Process.h"
#include "quillon/runtime/DateTime.h"
#include "quillon/runtime/Encoding.h"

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
    case platform::cSignalAbort:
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

/// "<aCount> row(s) <aWhat>" into aBuffer, without the heap.
std::string_view CountLine(char (&aBuffer)[192], std::uint64_t aCount, std::string_view aWhat) {
    char digits[24];
    std::size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + aCount % 10);
        aCount /= 10;
    } while (aCount > 0);
    std::size_t n = 0;
    const auto put = [&](std::string_view aPart) {
        const std::size_t room = sizeof(aBuffer) - 1 - n;
        const std::size_t size = std::min(room, aPart.size());
        std::copy_n(aPart.data(), size, aBuffer + n);
        n += size;
    };
    const bool one = d == 1 && digits[0] == '1';
    while (d > 0) {
        put(std::string_view(&digits[--d], 1));
    }
    put(one ? " row " : " rows ");
    put(aWhat);
    return {aBuffer, n};
}

} // namespace

TWriterRegistry& TWriterRegistry::Instance() {
    // Never destroyed: writers may be released during static destruction, after the exit
    // drain, and must still find it.
    static TWriterRegistry* const registry = new TWriterRegistry(); // NOLINT
    return *registry;
}

void TWriterRegistry::Join(const std::shared_ptr<IDrainableWriter>& aWriter) {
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
        platform::WatchForks(&TWriterRegistry::OnForkChild);
    }
    FEntries.push_back(std::move(entry));
}

void TWriterRegistry::OnForkChild() noexcept {
    TWriterRegistry& self = Instance();
    // Only what is safe on the child's one thread: no lock is taken, nothing allocated, and
    // the parent's writers and their threads' memory are left as the fork found them.
    // (A child's own child leaves the older inherited list behind, unreachable.)
    new (&self.FInherited) std::vector<TEntry>(std::move(self.FEntries)); // NOLINT
    new (&self.FEntries) std::vector<TEntry>();                           // NOLINT
    new (&self.FLock) std::mutex();      // NOLINT: the parent's state of it means nothing here
    new (&self.FDrainLock) std::mutex(); // NOLINT
    self.FPid = static_cast<std::uint32_t>(::getpid());
    // The rings of this thread belong to the parent's writers: the next row asks its writer,
    // which refuses it as an inherited one.
    detail::tRingCache = {};
    self.FSignalUnderway.store(false);
    self.FExitThread.store(0);
    self.FLateRows.store(0);
    self.FInheritedRows.store(0);
}

void TWriterRegistry::LateRow(bool aWriterThread, TLossReport* aChannel) noexcept {
    FLateRows.fetch_add(1);
    char buffer[192];
    const std::string_view line =
        CountLine(buffer, 1, "logged after the exit drain was not written");
    if (aChannel != nullptr && aChannel->HasHandler()) {
        try {
            const std::string words(line);
            aChannel->Deliver({{TFaultKind::LateRow, {}, words, 1}, words});
        } catch (...) {
            TLossReport::WriteLine(line); // no memory for the report
        }
    } else {
        TLossReport::WriteLine(line);
    }
    const std::uint32_t exiting = FExitThread.load();
    if (!aWriterThread && exiting != 0 && exiting != platform::CurrentThreadId()) {
        std::this_thread::sleep_for(cLateRowPause);
    }
}

void TWriterRegistry::InheritedRow() noexcept {
    FLateRows.fetch_add(1);
    if (FInheritedRows.fetch_add(1) == 0) {
        TLossReport::WriteLine("this process is a child of a fork: the log writers it inherited "
                               "do not write here, their rows are counted and the count given "
                               "at exit");
    }
}

std::vector<std::shared_ptr<IDrainableWriter>> TWriterRegistry::LiveWriters() {
    std::vector<std::shared_ptr<IDrainableWriter>> writers;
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

void TWriterRegistry::Left(const IDrainableWriter* aWriter) noexcept {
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
    {
        // The thread that drains is the one whose end is under way; every other one that
        // logs after the drain pauses.
        std::uint32_t none = 0;
        FExitThread.compare_exchange_strong(none, platform::CurrentThreadId());
    }
    if (aCause == TDrainCause::Exit) {
        if (const std::uint64_t inherited = FInheritedRows.exchange(0); inherited > 0) {
            char buffer[192];
            TLossReport::WriteLine(CountLine(buffer, inherited,
                                             inherited == 1
                                                 ? "logged through a log writer inherited by fork "
                                                   "was not written"
                                                 : "logged through a log writer inherited by fork "
                                                   "were not written"));
        }
    }
    if (aCause == TDrainCause::Exit && FSignalUnderway.load(std::memory_order_acquire)) {
        // A termination signal is being handled on its own thread, which ends the process
        // with that signal once it has drained: wait for that rather than exit otherwise.
        const auto until = bound();
        while (FSignalUnderway.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Ended from inside an appender's call, this worker never returns to its loop: no drain
    // waits for it.
    TAppenderThread::MarkCurrentEndingProcess();
    try {
        std::lock_guard<std::mutex> drain(FDrainLock);
        std::vector<std::shared_ptr<IDrainableWriter>> writers = LiveWriters();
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
        std::vector<std::shared_ptr<IDrainableWriter>> writers = LiveWriters();
        std::vector<std::pair<IDrainableWriter*, std::shared_ptr<TFlushTicket>>> tickets;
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
    std::vector<std::pair<std::shared_ptr<IDrainableWriter>, std::unique_ptr<TLogItem>>> rows;
    try {
        std::lock_guard<std::mutex> lock(FLock);
        if (FPid != static_cast<std::uint32_t>(::getpid())) {
            return false;
        }
        rows.reserve(FEntries.size());
        for (auto& entry : FEntries) {
            auto writer = entry.Writer.lock();
            std::unique_ptr<TLogItem>& item = entry.FatalItems[index];
            if (!writer || !item) {
                continue;
            }
            // Moves only: the heap may be what the crash broke.
            *item = TLogItem(TLogType::Error, std::move(entry.FatalMessages[index]),
                             std::string(cFatalTag), aTimeStamp, aThreadID);
            rows.emplace_back(std::move(writer), std::move(item));
        }
    } catch (...) {
        return false; // no room for the list
    }
    // Past the main queue, so that it waits behind none of the rows there; handed over once
    // (it then belongs to the logger thread). Should that fail while the writer still takes
    // rows, the main queue is tried until the row is in or the wait is over.
    for (;;) {
        bool left = false;
        for (auto& [writer, item] : rows) {
            if (item && writer->EndForCrashedLogger(item, aThreadID)) {
                item.reset(); // written by that writer's end, or reported
                continue;
            }
            if (item && !writer->PutFirst(item) && !writer->PutRow(item) && writer->Accepting()) {
                left = true;
            }
        }
        if (!left || std::chrono::steady_clock::now() >= aDeadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return FlushAll(aDeadline);
}

} // namespace quillon

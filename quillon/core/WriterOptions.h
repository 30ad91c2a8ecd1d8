#pragma once

// How a writer hands rows to its main queue: the options of
// BuildLogWriter(appenders, TWriterOptions).
//
//   auto log = quillon::BuildLogWriter({appender}, quillon::TWriterOptions::FrontEnd());
//
// With TWriterOptions{} the writer behaves exactly as the three-argument BuildLogWriter
// builds it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quillon/core/FaultReport.h"
#include "quillon/core/Quillon.h"

namespace quillon {

/// What a caller does when the main queue is full.
enum class TFullQueuePolicy : std::uint8_t {
    /// Retries with growing sleeps (10 ms, 80 ms, 270 ms, ... 361 s in all), then raises
    /// EQuillon. Nothing wakes the caller when room frees: it sees the room at its next try.
    BackOff = 0,
    /// Sleeps until the logger thread has freed room for a run of rows (1024 slots, or half
    /// of a smaller queue) and is woken then, not in fixed steps; raises EQuillon once
    /// TWriterOptions::RoomWaitLimit has passed without getting the row in.
    WaitForRoom = 1,
    /// Drops the row at once and returns. The row is reported as every lost row is: handed
    /// to OnAppenderError with TLogErrorReason::MainQueueFull on the logger thread, or
    /// counted on standard error when no handler takes it.
    Drop = 2,
};

/// How a writer takes rows from its callers. The defaults are the behaviour of the
/// three-argument BuildLogWriter.
struct TWriterOptions {
    /// FrontEnd's ring per calling thread: about 2,000 rows of two numbers each.
    static constexpr std::size_t cFrontEndRingBytes = std::size_t{128} * 1024;
    /// Event handlers; may be null. Belongs to the caller and must outlive the writer.
    TQuillonEventsHandler* EventsHandler = nullptr;
    /// The writer's level (QUILLON_LEVEL overrides it, as for the other form).
    TLogType LogLevel = TLogType::Debug;
    /// Yields the processor before every enqueue, as the back-off's first, zero-length
    /// sleep does. On by default; costs most of a call's time when the queue has room.
    bool YieldBeforeEnqueue = true;
    /// What a full main queue does to the caller. BackOff by default.
    TFullQueuePolicy FullQueue = TFullQueuePolicy::BackOff;
    /// With WaitForRoom: how long a caller waits for room before it raises EQuillon (taken
    /// within 0 and a year). The default is what the back-off takes before it gives up.
    std::chrono::milliseconds RoomWaitLimit{361000};
    /// For how long the logger thread, once the main queue is empty, keeps looking at it
    /// every 50 us before it sleeps until a caller wakes it (taken within 0 and 1 s); each
    /// appender's worker does the same with its own queue. While they look, a call makes no
    /// system call to wake them, and between looks they leave the queues' shared memory to
    /// the threads that fill them; a row queued then reaches the appenders up to about 0.1 ms
    /// later, and its output up to about 0.2 ms later, than through woken threads, and each
    /// of them wakes some 10,000 times a second until the window has passed without a row.
    /// Zero (the default): they sleep as soon as a 5 us watch finds nothing.
    std::chrono::microseconds IdlePoll{0};
    /// Whether a caller's thread reuses its last time stamp while the processor's counter
    /// says that the same millisecond still runs (platform::CachedNow), instead of reading
    /// the clock on every call. The stamps are the same but around a change of the system
    /// clock, which a thread may see up to a millisecond late. Off by default.
    bool CachedStamp = false;
    /// Receives every fault, loss and late-row report of the writer (see TFaultHandler and
    /// TFaultKind), beside the events handler's OnAppenderError and OnAppenderFault, which
    /// are called as well. Without it, each report that no events handler took is
    /// one line on standard error, starting "quillon: ".
    TFaultHandler OnFault;
    /// The size in bytes of a ring per calling thread (rounded up to a power of two, within
    /// 4 KB and 1 GB); 0 (the default): every row goes through the one main queue. With rings
    /// each thread that logs into the writer gets a ring of its own at its first row (this
    /// many bytes, freed once the thread has ended and its rows are written); a row takes
    /// about 64 bytes plus its arguments, and arguments of plain types are formatted by the
    /// logger thread. The logger thread writes the rows of one thread in their order and the
    /// rows of different threads in the order of their time stamps: a row whose call returned
    /// before another row's call began is written before it, whichever threads made them.
    /// FullQueue applies to a full ring (BackOff waits for room as WaitForRoom does), and
    /// IdlePoll to the logger thread's look at empty rings.
    std::size_t ThreadRingBytes = 0;

    /// The front end's defaults: no yield, wait for room (within RoomWaitLimit), an idle
    /// poll of 2 ms (callers logging a row at least every 2 ms never wake the logger thread),
    /// cached stamps and a ring of 128 KB per calling thread.
    static TWriterOptions FrontEnd() noexcept {
        TWriterOptions options;
        options.YieldBeforeEnqueue = false;
        options.FullQueue = TFullQueuePolicy::WaitForRoom;
        options.IdlePoll = std::chrono::milliseconds(2);
        options.CachedStamp = true;
        options.ThreadRingBytes = cFrontEndRingBytes;
        return options;
    }
};

/// Builds a running writer over the appenders as the three-argument form does, with
/// aOptions deciding how callers hand their rows over (see TWriterOptions).
QUILLON_API std::shared_ptr<ILogWriter>
BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> aAppenders,
               const TWriterOptions& aOptions);

} // namespace quillon

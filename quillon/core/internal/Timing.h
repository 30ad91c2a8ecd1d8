#pragma once

// Every timing constant of the library in one list: what it is for, and whether it is part
// of the behaviour (users meet it: changing it changes what the library does and what the
// docs promise) or tuning (it changes only how fast or how cheaply the same thing happens).
//
// The constants of the appender worker and of the loss report live here; the others are
// kept next to the code they tune, where tests and benchmarks reach them, and are listed
// below by name and place.
//
// Behaviour
//   cSetupRetries, cSetupPauseMs        (here)  Setup: 11 attempts, 1 s apart, then a pause
//   cFailPauseMs, cRestartAfterSeconds  (here)  a paused appender is offered TryToRestart every
//                                               5 s, checked every 0.5 s
//   cLossLineInterval                   (here)  lost rows on standard error: one line a second
//                                               per appender class
//   TThreadSafeQueue::cRetryCount       (core/internal/ThreadSafeQueueU.h)  a producer facing
//                                               a full queue: 20 attempts, 10 * k^3 ms before
//                                               attempt k (361 s in all)
//   TAppenderAdapter::StallTimeoutMs    (core/internal/LoggerThread.h)  10 s without progress:
//                                               a release stops waiting for a stuck worker
//   TAppenderAdapter::StuckAfterMs      (core/internal/LoggerThread.h)  0.5 s without progress:
//                                               a worker's full queue refuses copies at once
//   TTerminationOptions::FatalSignalWait (core/Termination.h)  2 s: how long a crash waits for
//                                               the rows to be written
//   ILogWriter::Flush's time-out        (core/Quillon.h)  5 s by default
//   cOpenRetryCount, cOpenRetryPauseMs  (fileappender/FileAppender.cpp)  opening a log file: 6
//                                               attempts, 200 ms apart
//   MAX_RETRIES, cMovePauseMs           (fileappender/FileAppender.h, .cpp)  a move of a
//                                               rotation: 5 attempts, 50 ms before each retry
//                                               of an input/output error
//   cRotationRetryFirst, cRotationRetryLast (fileappender/FileAppender.cpp)  a rotation put
//                                               off is tried again after 1 s, doubling up to 32 s
//   cRemovedCheckInterval               (fileappender/FileAppender.cpp)  a deleted current file
//                                               is looked for once a second
//   cRotationLockTimeoutMs, cOpenLockTimeoutMs (fileappender/FileAppender.cpp)  5 s for other
//                                               writers of the folder to finish a rotation
//   TStreamWriter::StartOnANewLine's cLockTimeoutMs (platform/FileStream.cpp)  1 s for
//                                               another writer opening the same file
//   TSyslogAppenderOptions::TimeoutMs   (appenders/SyslogAppender.h)  connect and send time-out
//
// Tuning
//   TAppenderQueue::cPopTimeoutMs       (core/internal/AppenderThread.h)  an idle worker sleeps
//                                               until an item or the stop comes
//   cMainQueuePopTimeoutMs              (core/LoggerThread.cpp)  the logger thread wakes at
//                                               least twice a second
//   cStopPollMs                         (core/LoggerThread.cpp)  a stopping adapter looks at its
//                                               worker every 100 ms
//   cRoomWaitMs                         (core/LoggerThread.cpp)  the logger thread waits for
//                                               room 10 ms at a time
//   TLoggerThread::cDispatchBatch       (core/internal/LoggerThread.h)  256 items taken off the
//                                               main queue at a time
//   cDispatchAhead                      (core/LoggerThread.cpp)  items fetched 8 ahead of the
//                                               one the logger thread dispatches
//   TAppenderThread::cBatchRows         (core/internal/AppenderThread.h)  1024 rows handed to
//                                               WriteLogs at a time
//   TSpareRule::cMaxSpares, cMaxSpareText, TCallerSpares::cHandful, TItemPool::cBatch
//                                       (core/internal/ItemPool.h)  spare items
//   TThreadSafeQueue::cMaxRingSlots, cSlotsAhead, cSpin,
//   cGatherCount, cGatherSpin, cGatherPause (core/internal/ThreadSafeQueueU.h)  the queue's
//                                               ring, 5 us watch before a sleep, and
//                                               gathering a burst (16 pushes within 2 us, or a
//                                               20 us pause)
//   TThreadSafeQueue::cPollPause        (core/internal/ThreadSafeQueueU.h)  with an idle poll
//                                               window (TWriterOptions::IdlePoll, 2 ms in
//                                               FrontEnd(); the main queue and each appender
//                                               queue), a consumer whose queue emptied looks
//                                               at it every 50 us (60-110 us with the timer's
//                                               slack), without the 5 us watch, before it
//                                               sleeps until woken: a row then reaches the
//                                               appenders up to about 0.1 ms later, and no
//                                               caller makes a wake-up system call
//   TCounterRate::cCalibrationNs, cSampleTicks, cMargin (platform/Clock.cpp)  cached stamps
//                                               (TWriterOptions::CachedStamp): the counter's
//                                               rate measured over 10 ms, samples of a clock
//                                               read within 5000 ticks, a stamp kept for 99 %
//                                               of the rest of its millisecond
//   TSpinMutex::cSpin                   (platform/SpinMutex.h)  20 us of spinning before a
//                                               waiter sleeps
//   cPauseMs of TFolderLock and TFileStream::Lock (platform/Path.cpp, FileStream.cpp)  lock
//                                               polling every 10 ms
//   cGroupBytes                         (fileappender/FileAppender.cpp)  64 KB per write
//   cPrefetchItems, cPrefetchTexts      (fileappender/FileAppender.cpp)  prefetch distances
//   cPieceSize                          (fileappender/Compression.cpp)  64 KB per compression
//                                               step

#include <chrono>
#include <cstdint>

namespace quillon::timing {

/// Failed Setup calls retried before the appender pauses (11 attempts in all).
inline constexpr int cSetupRetries = 10;
/// The pause between two Setup attempts.
inline constexpr std::uint32_t cSetupPauseMs = 1000;
/// How often a paused worker looks whether its restart is due.
inline constexpr std::uint32_t cFailPauseMs = 500;
/// The time from a failure to the next TryToRestart.
inline constexpr std::int64_t cRestartAfterSeconds = 5;
/// The least time between two standard error lines of lost rows.
inline constexpr std::chrono::seconds cLossLineInterval{1};

} // namespace quillon::timing

#pragma once

// The writer classes behind ILogWriter.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/ThreadRing.h"
#include "quillon/core/WriterOptions.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/core/internal/TagLevels.h"
#include "quillon/core/lifetime/WriterRegistry.h"
#include "quillon/platform/Process.h"

namespace quillon {

/// The writer: appender list, level filter and logger thread.
class TCustomLogWriter : public ILogWriter,
                         public IRowSink,
                         public IDrainableWriter,
                         public std::enable_shared_from_this<TCustomLogWriter> {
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
    void Flush(std::chrono::milliseconds aTimeout) override;
    void SetTagLogLevel(std::string_view aTag, TLogType aLevel) override;

    /// The writer's level and tag levels from a QUILLON_LEVEL value; before Initialize.
    void ApplyLevelSetting(const TLevelSetting& aSetting);
    /// How callers hand their rows to the main queue (yield, full-queue policy); before
    /// Initialize. Without it the writer behaves as TWriterOptions{} says.
    void SetWriterOptions(const TWriterOptions& aOptions);

    // The end of the process (TWriterRegistry).
    /// Puts a flush marker on the main queue; EQuillon when that cannot be done by
    /// aDeadline or the writer was shut down.
    std::shared_ptr<TFlushTicket> PostFlush(TClock::time_point aDeadline) override;
    /// Waits for a posted flush; false, with aProblem saying why, when it fails or
    /// aDeadline passes first.
    bool AwaitFlush(const TFlushTicket& aTicket, TClock::time_point aDeadline,
                    std::chrono::milliseconds aTimeout, std::string& aProblem) const override;
    /// Begins the end of the process for this writer: a marker after every row queued so
    /// far, while rows are still taken (so that rows logged while a stuck appender is waited
    /// for reach the running ones). Where no marker can be queued at once, or from one of
    /// the writer's own threads, it asks the logger thread to end at once as a release
    /// would, and from then on rows are refused.
    void BeginDrain(TDrainCause aCause) noexcept override;
    /// Waits until the rows before the marker are written, or the stall time-out from
    /// BeginDrain is over; then refuses rows and waits for the end of the logger thread.
    void FinishDrain() noexcept override;
    /// Queues an item past the level filter, without waiting; false when refused.
    bool PutRow(std::unique_ptr<TLogItem>& aItem) noexcept override;
    /// Hands a fatal row to the logger thread past the main queue (TLoggerThread::PutFirst);
    /// false, aItem kept, when that cannot be done now.
    bool PutFirst(std::unique_ptr<TLogItem>& aItem) noexcept override;
    /// From the crash handlers' thread, for a crash on thread aThread: when that is this
    /// writer's logger thread (a handler it called crashed), which now waits in the crash
    /// handler and takes no row again, does its rest here (TLoggerThread::EndOnOwnThread)
    /// with aItem, the fatal row, first, and returns true; otherwise false, aItem kept.
    bool EndForCrashedLogger(std::unique_ptr<TLogItem>& aItem,
                             std::uint32_t aThread) noexcept override;
    /// Whether rows may still be queued (PutRow refuses only for a full queue).
    bool Accepting() const noexcept override;
    /// Hands a report to the fault channel (SubmitFault); after the logger thread has ended
    /// it is delivered on the calling thread.
    void SubmitFault(const TFaultReport& aReport) noexcept override;
    /// Whether this writer was built in the parent of a fork: it has none of its threads here.
    bool Inherited() const noexcept { return FForkGeneration != platform::ForkGeneration(); }

    // Levels that change at any time, and what the {fmt} front end (quillon/log) calls.
    void SetLogLevel(TLogType aLevel) override;
    TLogType GetLogLevel() const override { return FLevels->Level(); }
    /// The level test of aTag's loggers; lives as long as the writer.
    const TLevelSlot& LevelSlot(std::string_view aTag);

    // The door (IRowSink) for whole items, on every writer.
    bool TakesRecords() const noexcept override { return HasRings(); }
    const std::atomic<TLogType>& LevelGate(std::string_view aTag) override {
        return LevelSlot(aTag).Threshold;
    }
    std::unique_ptr<TLogItem> MakeRowItem(TLogType aType, std::string_view aTag) override {
        return NewItem(aType, aTag);
    }
    std::string& RowMessage(TLogItem& aItem) noexcept override { return MessageOf(aItem); }
    void KeepRowItem(std::unique_ptr<TLogItem> aItem) noexcept override {
        KeepSpare(std::move(aItem));
    }

    // The rings of the calling threads (TWriterOptions::ThreadRingBytes).
    TThreadRing* AttachRing() override;
    const void* TagKey(std::string_view aTag) override { return &FLevels->SlotFor(aTag); }
    TRoom RoomFor(TThreadRing& aRing, std::uint32_t aSize) override;
    void SubmitItem(std::unique_ptr<TLogItem> aItem) override { Submit(std::move(aItem)); }
    /// Whether the callers' rows go through rings.
    bool HasRings() const noexcept { return FRingBytes > 0; }
    /// The rings made and not yet freed (0 without rings).
    std::size_t RingCount() const { return FRingSet ? FRingSet->RingCount() : 0; }

protected:
    /// Stops the logger thread (see ~TCustomLogWriter). The most derived writer calls it in
    /// its own destructor, so that a handler logging through the writer while it drains
    /// still reaches a whole object.
    void Shutdown() noexcept;
    /// An item of aType and aTag with an empty message, to be filled and handed to Submit:
    /// a spare that the writer handed back to this thread, or a new one.
    static std::unique_ptr<TLogItem> NewItem(TLogType aType, std::string_view aTag);
    /// Gives an item that was not submitted back to this thread's spare.
    static void KeepSpare(std::unique_ptr<TLogItem> aItem) noexcept;
    static std::string& MessageOf(TLogItem& aItem) noexcept { return aItem.FMessage; }
    /// Stamps aItem, whose level and tag have passed the filter, with the time and the
    /// calling thread and queues it.
    void Submit(std::unique_ptr<TLogItem> aItem);
    /// Whether the writer's level and the tag's level let a row of aType through.
    bool Admits(TLogType aType, std::string_view aTag) const {
        // In a child of a fork the tag table's lock may be held by a thread of the parent;
        // every row goes on, to be counted as inherited.
        if (Inherited()) [[unlikely]] {
            return true;
        }
        return FLevels->Admits(aType, aTag);
    }

private:
    // Shared with the logger thread, which may outlive the writer: released from inside one
    // of its own callbacks, the writer cannot wait for the run, which then ends on its own.
    std::shared_ptr<TLoggerThread::TAppenderList> FLogAppenders;
    /// The appender list as it was after its last change, published for a child of a fork,
    /// where the list's monitor may be held by a thread of the parent. Never changed: a
    /// change publishes a new copy before the old one is freed (under the monitor).
    using TAppenderVector = std::vector<std::shared_ptr<ILogAppender>>;
    std::unique_ptr<const TAppenderVector> FPublished;
    std::atomic<const TAppenderVector*> FPublishedList{nullptr};
    /// Publishes the list as it is now; under no lock.
    void PublishAppenders();
    /// The list to read without the monitor (in a child of a fork).
    const TAppenderVector& PublishedAppenders() const noexcept;
    [[noreturn]] void RefuseAfterDrain() const;
    /// A row refused because the writer was drained (exit, quick_exit, a termination
    /// signal) or inherited by fork: reported, and the thread paused (TWriterRegistry::LateRow).
    void RefuseLate(std::unique_ptr<TLogItem> aItem) const;

    // How callers hand rows over (TWriterOptions); set before Initialize.
    /// Queues aItem from a caller's thread as the options say; false when it was refused.
    bool EnqueueFromCaller(TThreadSafeQueue<TLogItem>& aQueue, std::unique_ptr<TLogItem>& aItem);
    /// Hands a row that TFullQueuePolicy::Drop dropped to the loss report.
    void ReportDropped(std::unique_ptr<TLogItem> aItem) noexcept;
    bool FYield = true;
    TFullQueuePolicy FFullQueue = TFullQueuePolicy::BackOff;
    std::chrono::milliseconds FRoomWaitLimit{361000};
    std::chrono::microseconds FIdlePoll{0}; ///< the main queue's idle poll window
    bool FCachedStamp = false;
    TFaultHandler FOnFault;     ///< handed to the logger thread's loss report
    std::size_t FRingBytes = 0; ///< 0: no rings
    std::string FClassName;     ///< as loss reports name the writer
    std::shared_ptr<TRingSet> FRingSet;
    void WakeLogger();
    void WakeConsumer() override { WakeLogger(); }
    /// Puts aItem into the calling thread's ring; false when the ring takes no rows (the row
    /// then goes the main queue's way, which refuses it as it should).
    bool PushItem(std::unique_ptr<TLogItem>& aItem);

    // Set while the writer is built, read by the callers' threads from then on.
    std::shared_ptr<TLoggerThread> FLoggerThread;
    // The writer's, the tags' and the appenders' levels; lock-free for the callers.
    std::shared_ptr<TWriterLevels> FLevels;
    std::atomic<std::uint8_t> FDrained{0}; ///< 0, or the TDrainCause
    // The end of the process, between BeginDrain and FinishDrain (the draining thread's).
    std::atomic<std::uint8_t> FDrainBegun{0}; ///< 0, or the TDrainCause
    std::shared_ptr<TFlushTicket> FDrainTicket;
    TClock::time_point FDrainDeadline{};
    /// Refuses rows from now on (aCause) and asks the logger thread to end.
    void CloseForDrain(TDrainCause aCause) noexcept;
    std::uint32_t FForkGeneration = platform::ForkGeneration(); ///< where it was built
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
    using TCustomLogWriter::Flush;
};

} // namespace quillon

#pragma once

// Quillon: an asynchronous logging library.
//
//   auto appender = std::make_shared<quillon::TQuillonFileAppender>(...);
//   std::shared_ptr<quillon::ILogWriter> log = quillon::BuildLogWriter({appender});
//   log->Info("Service started", "MAIN");
//   log->Debug("%d items in %s", {42, "cache"}, "MAIN");
//   log.reset(); // drains the queues, closes the files
//
// Callers on any thread log through an ILogWriter. The writer stamps each message with the
// local time and the calling thread, queues it and returns; a logger thread gives a copy to
// every appender whose level admits it, each appender having its own bounded queue and
// worker thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/export.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/runtime/DateTime.h"
#include "quillon/runtime/Format.h"

namespace quillon {

using platform::TDateTime;
using platform::TFormatSettings;
using platform::TVarRec;

/// Log levels, compared by ordinal. Trace sits below Debug and Critical above Error; Off is a
/// threshold only (a level that lets no row through), never the level of a row.
enum class TLogType : std::int8_t {
    Trace = -1,
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    Critical = 4,
    Off = 5,
};

/// The library's own errors.
class QUILLON_API EQuillon : public platform::Exception {
public:
    using platform::Exception::Exception;
};

/// Raised by an appender's WriteLog for one row that it cannot write while it can still
/// write others (a tag that cannot name a file, say). The worker reports that row as
/// rejected and goes on with the next one; the appender is not paused.
class QUILLON_API ELogRowRejected : public EQuillon {
public:
    using EQuillon::EQuillon;
};

class TAppenderLevelWatch; // who watches an appender's level (core/internal)
class TWriterLevels;

/// Where a row was logged: filled by the QUILLON_* macros from __FILE__, __LINE__ and
/// __func__. The texts are the program's own constants, never copied; the outputs show the
/// last component of File.
struct TSourceLocation {
    const char* File = "";     ///< the source file, as the compiler names it
    std::uint32_t Line = 0;    ///< its line, from 1
    const char* Function = ""; ///< the function's plain name
};

/// One key/value pair that travels with a row (see quillon::Field). Number and Bool values
/// are written unquoted where the output has types (JSON); Text values are quoted there.
struct TLogField {
    /// How a value reads in outputs that have types.
    enum class TKind : std::uint8_t {
        Text = 0,   ///< a string
        Number = 1, ///< an integer or floating-point number, as fmt wrote it
        Bool = 2,   ///< "true" or "false"
    };
    std::string Name;         ///< the key, as given
    std::string Value;        ///< the value, formatted with fmt ("{}")
    TKind Kind = TKind::Text; ///< how the value reads where outputs have types
};

/// What a row may carry beside its texts: where it was logged and its fields. One word, zero
/// for a row without either; a source location alone costs no allocation (it points to the
/// call site's constant), and copies of an item share its fields.
class QUILLON_API TLogItemExtrasRef {
public:
    /// No extras.
    TLogItemExtrasRef() noexcept = default;
    /// A call site alone; aSite must last as long as the program (a macro's static).
    explicit TLogItemExtrasRef(const TSourceLocation& aSite) noexcept;
    /// A call site (or nullptr) and fields, shared by every copy.
    TLogItemExtrasRef(const TSourceLocation* aSite, std::vector<TLogField> aFields);
    /// Shares aOther's extras.
    TLogItemExtrasRef(const TLogItemExtrasRef& aOther) noexcept;
    /// Takes aOther's extras; aOther has none afterwards.
    TLogItemExtrasRef(TLogItemExtrasRef&& aOther) noexcept : FBits(aOther.FBits) {
        aOther.FBits = nullptr;
    }
    /// Shares aOther's extras (releasing its own).
    TLogItemExtrasRef& operator=(const TLogItemExtrasRef& aOther) noexcept;
    /// Takes aOther's extras (releasing its own).
    TLogItemExtrasRef& operator=(TLogItemExtrasRef&& aOther) noexcept;
    /// Releases the extras; the last reference frees them.
    ~TLogItemExtrasRef();

    /// Where the row was logged, or nullptr.
    const TSourceLocation* Source() const noexcept;
    /// The row's fields, in the order given.
    std::span<const TLogField> Fields() const noexcept;
    /// Whether there are any extras.
    explicit operator bool() const noexcept { return FBits != nullptr; }

private:
    struct TShared;
    const TShared* Shared() const noexcept;
    /// A TShared, or one byte into a TSourceLocation (both are pointer-aligned: an odd
    /// address is a site).
    const char* FBits = nullptr;
};

/// One message on its way from a caller to the appenders. Never changes after construction;
/// every appender receives its own copy.
class QUILLON_API TLogItem {
public:
    /// Stamps the item with the current local time and the calling thread's identifier.
    TLogItem(TLogType aType, std::string aMessage, std::string aTag);
    /// An item with the time stamp and thread identifier given.
    TLogItem(TLogType aType, std::string aMessage, std::string aTag, TDateTime aTimeStamp,
             std::uint32_t aThreadID) noexcept;

    /// A copy with the same level, texts, time stamp and thread identifier.
    std::unique_ptr<TLogItem> Clone() const;

    /// The level.
    TLogType LogType() const noexcept { return FType; }
    /// The message text, formatted.
    const std::string& LogMessage() const noexcept { return FMessage; }
    /// The tag (a file appender writes a file per tag).
    const std::string& LogTag() const noexcept { return FTag; }
    /// The local time at which the message was logged.
    TDateTime TimeStamp() const noexcept { return FTimeStamp; }
    /// The identifier of the thread that logged it.
    std::uint32_t ThreadID() const noexcept { return FThreadID; }
    /// "TRACE", "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL"; EQuillon "Invalid LogType"
    /// for any other level (Off among them).
    std::string_view LogTypeAsString() const;

    // The UTC offset of the time stamp.
    /// An item that was given a time stamp of its own, without the offset it was made with.
    static constexpr std::int32_t cUnknownUtcOffset = platform::cUnknownUtcOffset;
    /// As above, with the UTC offset (seconds east of UTC) that aTimeStamp was made with.
    TLogItem(TLogType aType, std::string aMessage, std::string aTag, TDateTime aTimeStamp,
             std::uint32_t aThreadID, std::int32_t aUtcOffsetSeconds) noexcept;
    /// The UTC offset that TimeStamp was made with, which tells apart the two moments of the
    /// hour that repeats when summer time ends; cUnknownUtcOffset when not known (the time
    /// zone's offset for that local time is then taken).
    std::int32_t UtcOffsetSeconds() const noexcept { return FUtcOffsetSeconds; }
    /// As above, with the moment as UTC nanoseconds since 1970-01-01 too (0: not known).
    TLogItem(TLogType aType, std::string aMessage, std::string aTag, TDateTime aTimeStamp,
             std::uint32_t aThreadID, std::int32_t aUtcOffsetSeconds,
             std::int64_t aUnixNanos) noexcept;
    /// The moment of the time stamp as UTC nanoseconds since 1970-01-01, read from the clock
    /// with it; 0 when not known (an item given a time stamp of its own, a replaced clock).
    std::int64_t UnixNanos() const noexcept { return FUnixNanos; }
    // The optional extras of rows from the quillon::Logger front end.
    /// Where the row was logged (QUILLON_* macros), or nullptr.
    const TSourceLocation* Source() const noexcept { return FExtras.Source(); }
    /// The row's fields (quillon::Field), in the order given; empty for most rows.
    std::span<const TLogField> Fields() const noexcept { return FExtras.Fields(); }
    /// Both, as one shareable reference.
    const TLogItemExtrasRef& Extras() const noexcept { return FExtras; }
    /// Gives the item a source location and fields (replacing what it had).
    void SetExtras(TLogItemExtrasRef aExtras) noexcept { FExtras = std::move(aExtras); }

private:
    friend class TCustomLogWriter; // fills spare items again instead of making new ones
    friend class TRingSet;         // fills items from the rows of the callers' rings

    TLogType FType;
    std::string FMessage;
    std::string FTag;
    TDateTime FTimeStamp;
    std::uint32_t FThreadID;

    // The UTC offset of the time stamp.
    std::int32_t FUtcOffsetSeconds = cUnknownUtcOffset;
    std::int64_t FUnixNanos = 0;
    // The front end's extras.
    TLogItemExtrasRef FExtras;
};

/// An output channel. Setup, WriteLog, TearDown, TryToRestart and the last-error time stamp
/// are called only from the appender's own worker thread, one at a time; GetLogLevel comes
/// from the logger thread and SetLogLevel from any thread, at any time.
class QUILLON_API ILogAppender {
public:
    virtual ~ILogAppender() = default;

    /// Prepares for writing; retried by the worker while it raises.
    virtual void Setup() = 0;
    /// Writes one item. The item belongs to the caller: keep a copy of what you need.
    virtual void WriteLog(const TLogItem& aLogItem) = 0;
    /// The batch form of WriteLog, for appenders that can write several rows together:
    /// writes the items in order, as that many WriteLog calls would, or a leading part of
    /// them (at least the first), sets aWritten to how many it wrote and returns true. The
    /// worker hands over what is already queued (up to 1024 items) and the rest in the next
    /// call. When it raises, the exception belongs to the item at aWritten (ELogRowRejected
    /// when that row alone is rejected), the items before it were written and the items
    /// after it were not touched (an appender that writes several outputs at once may have
    /// written some of them already: it then skips those when they come again; the worker
    /// hands the items after it back first, in their order, with its next call, unless
    /// they are lost with a shut-down queue). An appender that writes batches returns true
    /// for an empty span too; the default returns false and writes nothing, and the worker
    /// then calls WriteLog for each item, one at a time.
    virtual bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) {
        (void)aLogItems;
        aWritten = 0;
        return false;
    }
    /// Releases what Setup or a restart acquired; the worker's last call.
    virtual void TearDown() = 0;
    /// Sets the lowest level the appender receives.
    virtual void SetLogLevel(TLogType Value) = 0;
    /// The lowest level the appender receives.
    virtual TLogType GetLogLevel() const = 0;
    /// Called while the appender is failing; set Restarted (false on entry) to true only
    /// when the appender can write again.
    virtual void TryToRestart(bool& Restarted) = 0;
    /// Records when the appender last failed (0 after a restart), for the pause before the next
    /// restart attempt.
    virtual void SetLastErrorTimeStamp(TDateTime Value) = 0;
    /// When the appender last failed, as recorded.
    virtual TDateTime GetLastErrorTimeStamp() const = 0;

    /// Told on the logger thread, while the worker runs, of aRows rows meant for this
    /// appender that never reached its queue (it was full, or its oldest row was dropped for
    /// a new one); they are reported to the program as well. An appender that reports its
    /// own gaps counts them; the default does nothing.
    virtual void RowsNotQueued(std::uint64_t aRows) noexcept { (void)aRows; }

    /// Whether the appender takes aLogItem at all, beside its level: asked on the logger
    /// thread for every row that the level admits, before a copy is queued. A row it does
    /// not take is no loss and is not reported. The default takes every row.
    virtual bool TakesRow(const TLogItem& aLogItem) const noexcept {
        (void)aLogItem;
        return true;
    }
};

/// Why an item did not reach an appender: its queue was full; the appender rejected the row
/// (ELogRowRejected); the item was still queued when the writer was released, or when the
/// appender was removed, and its worker could not write it; MainQueueFull: a writer built
/// with TFullQueuePolicy::Drop dropped it because its main queue was full (it reached no
/// appender; the class name is the writer's).
enum class TLogErrorReason : std::uint8_t {
    QueueFull = 0,
    RowRejected = 1,
    DiscardedAtRelease = 2,
    DiscardedAtRemoval = 3,
    MainQueueFull = 4,
};
/// What to do about it: drop the new item only, or also the appender's oldest queued item.
enum class TLogErrorAction : std::uint8_t { SkipNewest = 0, DiscardOlder = 1 };

/// Called on the logger thread for every item that does not reach an appender, with the
/// reason: its queue refused it (a full queue whose worker is paused or stuck refuses at
/// once), the appender rejected it or failed writing it, or it was still queued when the
/// writer was released or the appender removed and could not be written. aFailedLogItem is
/// valid only during the call; aAction starts as SkipNewest and is read after QueueFull
/// only. Without a handler these rows are counted on standard error, one line a second per
/// appender class; so are rows that the handler itself logged and an appender missed again.
/// The handler may log through the writer, remove appenders, or release the writer.
using TQuillonAppenderErrorEvent =
    std::function<void(const std::string& FailAppenderClassName, const TLogItem& aFailedLogItem,
                       TLogErrorReason aReason, TLogErrorAction& aAction)>;

/// A change in an appender's state that its worker reports, with the text of the exception
/// that caused it.
enum class TAppenderFaultKind : std::uint8_t {
    /// Setup raised; the worker calls it again every second (11 attempts), rows wait.
    SetupFailed = 0,
    /// A write, a restart or the last Setup attempt raised: the appender is paused, its rows
    /// wait (a full queue refuses more) and TryToRestart is offered every 5 s (once more at
    /// most while the writer is released). Reported again when a later attempt fails with
    /// another text.
    Paused = 1,
    /// WriteLog rejected one row (ELogRowRejected) and the appender goes on; reported when
    /// the text differs from the rejection reported last.
    RowRejected = 2,
    /// Writing again after SetupFailed or Paused; the text is empty.
    Resumed = 3,
};

/// Called on the logger thread once per change of an appender's state (see
/// TAppenderFaultKind) with the appender's class name and the exception's text. Without a
/// handler each change is one line on standard error, for example
/// `quillon: TQuillonSyslogAppender paused: Cannot connect to syslog at 127.0.0.1:5514:
/// Connection refused; retrying every 5 s`. Changes that come after the writer's logger
/// thread has ended go to standard error. The rows themselves are reported through
/// OnAppenderError.
using TQuillonAppenderFaultEvent = std::function<void(
    const std::string& AppenderClassName, TAppenderFaultKind aKind, const std::string& aText)>;

/// Event handlers of a writer. Belongs to the caller and must outlive the writer.
struct QUILLON_API TQuillonEventsHandler {
    /// Every row that did not reach an appender (see TQuillonAppenderErrorEvent).
    TQuillonAppenderErrorEvent OnAppenderError;
    /// Every change of an appender's state, with its reason (see TQuillonAppenderFaultEvent).
    TQuillonAppenderFaultEvent OnAppenderFault;
};

/// The writer's appender management and its one logging operation.
class QUILLON_API ICustomLogWriter {
public:
    virtual ~ICustomLogWriter() = default;

    /// The class names of the appenders, in list order.
    virtual std::vector<std::string> GetAppendersClassNames() const = 0;
    /// The appender at a 0-based position; std::out_of_range outside the list.
    virtual std::shared_ptr<ILogAppender> GetAppenders(int aIndex) const = 0;
    /// Registers one more appender; it receives the items dispatched from then on. Raises
    /// EQuillon, and leaves the list as it was, when the system refuses its worker thread.
    virtual void AddAppender(std::shared_ptr<ILogAppender> aAppender) = 0;
    /// Removes every entry of an appender. Returns after its queued items were written (when
    /// it is running) and its TearDown was called; called by the appender on itself, from
    /// inside one of its own calls, it returns at once and its worker writes what was queued
    /// before the call, then tears it down.
    virtual void DelAppender(const std::shared_ptr<ILogAppender>& aAppender) = 0;
    /// The number of appender entries.
    virtual int AppendersCount() const = 0;
    /// Logs one message. Raises EQuillon when the main queue stays full; from one of the
    /// writer's own threads (an appender's call, the events handler) the row is dropped and
    /// counted with the losses instead.
    virtual void Log(TLogType aType, std::string_view aMessage, std::string_view aTag) = 0;
};

/// The logging interface. The forms with aParams fill aMessage as Format does, on the
/// caller's thread, before the level filter: a bad format raises even for a dropped level.
class QUILLON_API ILogWriter : public ICustomLogWriter {
public:
    using ICustomLogWriter::Log;
    /// The arguments of a formatted message, as in Format("%d items", {42}).
    using TParams = std::initializer_list<TVarRec>;

    /// Logs aMessage at level Debug under aTag.
    virtual void Debug(std::string_view aMessage, std::string_view aTag) = 0;
    /// Logs Format(aMessage, aParams) at level Debug under aTag.
    virtual void Debug(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// The same as Debug with aParams.
    virtual void DebugFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// Logs aMessage at level Info under aTag.
    virtual void Info(std::string_view aMessage, std::string_view aTag) = 0;
    /// Logs Format(aMessage, aParams) at level Info under aTag.
    virtual void Info(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// The same as Info with aParams.
    virtual void InfoFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// Logs aMessage at level Warning under aTag.
    virtual void Warn(std::string_view aMessage, std::string_view aTag) = 0;
    /// Logs Format(aMessage, aParams) at level Warning under aTag.
    virtual void Warn(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// The same as Warn with aParams.
    virtual void WarnFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// Logs aMessage at level Error under aTag.
    virtual void Error(std::string_view aMessage, std::string_view aTag) = 0;
    /// Logs Format(aMessage, aParams) at level Error under aTag.
    virtual void Error(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// The same as Error with aParams.
    virtual void ErrorFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) = 0;
    /// Logs Format(aMessage, aParams) at level aType under aTag.
    virtual void Log(TLogType aType, std::string_view aMessage, TParams aParams,
                     std::string_view aTag) = 0;
    /// The same as Log with aParams.
    virtual void LogFmt(TLogType aType, std::string_view aMessage, TParams aParams,
                        std::string_view aTag) = 0;

    /// Returns once every row that this thread logged before the call has been written by
    /// every running appender (its WriteLog returned). Raises EQuillon when that has not
    /// happened within aTimeout (an appender stuck, still setting up, or paused after a
    /// failure), at once when a write of such a row failed, and after the writer was shut
    /// down. The writer stays usable either way. Any thread, while others log.
    virtual void Flush(std::chrono::milliseconds aTimeout = std::chrono::seconds(5)) = 0;
    /// Gives aTag a level of its own (tags compared exactly): its rows pass when their level
    /// is at or above it, whatever the writer's level. Any thread, while others log.
    virtual void SetTagLogLevel(std::string_view aTag, TLogType aLevel) = 0;

    /// Changes the writer's level (the level given to BuildLogWriter or QUILLON_LEVEL). Any
    /// thread, at any time; the next row logged on any thread is filtered by the new level.
    virtual void SetLogLevel(TLogType aLevel) = 0;
    /// The writer's level.
    virtual TLogType GetLogLevel() const = 0;
};

/// Capacity of the main queue of writers built from now on (50000).
QUILLON_API extern std::atomic<std::uint32_t> DefaultQuillonMainQueueSize;
/// Capacity of the appender queues created from now on (50000).
QUILLON_API extern std::atomic<std::uint32_t> DefaultQuillonAppenderQueueSize;

/// Builds a running writer over the appenders (in order, duplicates kept). aEventsHandlers
/// may be null; it must outlive the writer. Releasing the last reference to the writer
/// dispatches what is queued, has every running appender write its queue, and tears the
/// appenders down. A writer still alive when the process ends by exit, quick_exit or a
/// return from main is released in the same way first; a row logged through it after that
/// is not written but reported on standard error (one line each; a thread other than the
/// exiting one then pauses up to a second), and Log does not raise for it. In a child of a
/// fork the writer does not run: its rows are counted on standard error and its release
/// leaves the parent's threads and files alone (build a writer in the child to log there).
/// Released from inside one of its own callbacks (OnAppenderError, an appender's WriteLog),
/// the writer does not wait: its logger thread finishes that work on its own, so the events
/// handler must outlive it too. Raises EQuillon when the system refuses a thread.
///
/// The environment variable QUILLON_LEVEL, read here, overrides the levels given in code:
/// "info" sets the writer's level (instead of aLogLevel), "warning,NET=debug,DB=error" also
/// gives the tags NET and DB levels of their own (see ILogWriter::SetTagLogLevel). Entries
/// that cannot be understood are reported once on standard error and ignored.
QUILLON_API std::shared_ptr<ILogWriter>
BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> aAppenders,
               TQuillonEventsHandler* aEventsHandlers = nullptr,
               TLogType aLogLevel = TLogType::Debug);

/// Renders a row instead of the layout: the row text arrives empty.
using TOnAppenderLogRow = std::function<void(const TLogItem& aLogItem, std::string& aLogRow)>;

/// The library's default row layout over (time stamp, thread id, level, message, tag).
inline constexpr std::string_view DEFAULT_LOG_FORMAT = "%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]";

/// The settings of row time stamps: "-" and ":" separators, short date pattern
/// "YYYY-MM-DD HH:NN:SS:ZZZ", short time pattern "HH:NN:SS", everything else empty.
QUILLON_API TFormatSettings GetDefaultFormatSettings();

/// Base of appenders: keeps the level, the last-error time and the row layout, and renders
/// rows. Descendants supply WriteLog and TearDown, and call the base Setup first in theirs.
class QUILLON_API TQuillonAppenderBase : public ILogAppender {
public:
    /// aLogFormat is the row layout, a Format pattern over five arguments: time stamp text,
    /// thread id (32-bit signed), level text, message, tag. An empty layout renders empty rows.
    explicit TQuillonAppenderBase(std::string aLogFormat);

    void Setup() override;
    /// Renders one row: through OnLogRow when it is set, otherwise through the layout.
    virtual std::string FormatLog(const TLogItem& aLogItem);
    void TryToRestart(bool& Restarted) override;

    /// Stores the level and tells the writers that hold this appender, so that their loggers'
    /// level tests see it on the next call.
    void SetLogLevel(TLogType Value) override;
    TLogType GetLogLevel() const override { return FLogLevel.load(std::memory_order_relaxed); }
    void SetLastErrorTimeStamp(TDateTime Value) override { FLastErrorTimeStamp = Value; }
    TDateTime GetLastErrorTimeStamp() const override { return FLastErrorTimeStamp; }

    /// Optional row callback; set it before the appender is handed to a writer.
    TOnAppenderLogRow OnLogRow;
    /// When true, layout rows of items that carry extras end in " file:line key=value ...",
    /// see AppendLogExtrasText (off: rows stay as the layout renders them). Set it before the
    /// appender is handed to a writer.
    bool RowExtras = false;

protected:
    /// The row layout given to the constructor.
    const std::string& LogFormat() const noexcept { return FLogFormat.Text(); }
    /// The settings of the rows' time stamps (GetDefaultFormatSettings).
    const TFormatSettings& FormatSettings() const noexcept { return FFormatSettings; }
    /// What FormatLog renders, into aRow (replacing what it held), so that a buffer can be
    /// reused; for descendants that know FormatLog is not replaced below them.
    void FormatLogTo(const TLogItem& aLogItem, std::string& aRow);
    /// The same appended to aText; on an exception aText is as it was.
    void AppendLogRow(const TLogItem& aLogItem, std::string& aText);
    /// The time stamp text of a moment, as rows show it.
    std::string TimeStampText(TDateTime aTimeStamp) const;
    /// The same, into aText (replacing what it held), so that a buffer can be reused.
    void TimeStampText(TDateTime aTimeStamp, std::string& aText) const;
    /// Reports a fault that the appender works around without losing a row (a rotation put
    /// off, say); called once per fault, on the worker thread. Hands it to the writer's fault
    /// channel (TFaultKind::Notice, see TWriterOptions::OnFault), which without a handler
    /// writes one line naming the appender's class to standard error; override it to send it
    /// elsewhere.
    virtual void ReportFault(std::string_view aMessage) const noexcept;
    /// Called from TryToRestart, on the worker thread, when the restart fails without
    /// raising: aReason (the text of what failed) becomes the text of the appender's fault
    /// report, instead of the text of the failure that paused it.
    void RestartFailed(std::string_view aReason) const noexcept;
    /// Tells the worker thread that a long call (a batch that rotates its files many times
    /// on a slow disk) is still moving, so that a slow but working output is not taken for a
    /// stuck one and its rows discarded at a release. Call it from WriteLog or WriteLogs
    /// after each write; on any other thread it does nothing.
    static void NoteProgress() noexcept;

private:
    // The logger thread reads the level for every row: a cache line of its own, away from
    // what the worker writes.
    alignas(64) std::atomic<TLogType> FLogLevel{TLogType::Debug};
    alignas(64) TDateTime FLastErrorTimeStamp = 0;
    platform::TCompiledFormat FLogFormat;
    TFormatSettings FFormatSettings;
    // Rows of one second share everything of their time stamp but the milliseconds: with the
    // default settings the text up to them is rendered once a second (worker thread only).
    bool FDefaultStamp = false;
    mutable std::int64_t FStampSecond = -1;
    mutable std::string FStampPrefix;
    std::string FStampText; ///< FormatLog's reused buffer
    // The moments whose time stamp text FStampText is (none when From > Until): the rows of
    // one millisecond render it once.
    TDateTime FStampFrom = 1;
    TDateTime FStampUntil = 0;

    // Those told when the level changes (the level tests of the writers that hold it).
    friend class TAppenderLevelWatch;
    std::shared_ptr<TAppenderLevelWatch> FLevelWatch;
};

/// Appends an item's extras as text: " file:line" (the file's last component) when
/// aWithSource and the item has a source location, then " name=value" per field. A value
/// that is empty or holds a blank, a quotation mark, '=' or a control character is quoted;
/// inside the quotes, quotation marks and backslashes get a backslash before them and
/// control characters are written as C escapes (backslash n, backslash t, backslash xHH).
QUILLON_API void AppendLogExtrasText(std::string& aText, const TLogItem& aLogItem,
                                     bool aWithSource);

/// The last component of a source file's path.
QUILLON_API std::string_view SourceFileName(std::string_view aPath) noexcept;

} // namespace quillon

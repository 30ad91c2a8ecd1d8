#include "quillon/log/Logger.h"

#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "quillon/core/FaultReport.h"
#include "quillon/core/ThreadRing.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/StandardError.h"

namespace quillon {

namespace detail {

/// What the copies of one Logger share.
struct TLoggerState {
    std::shared_ptr<ILogWriter> Writer;              ///< the writer the rows go to
    IRowSink* Core = nullptr;                        ///< Writer's door, when BuildLogWriter made it
    std::string Tag;                                 ///< the rows' tag
    const std::atomic<TLogType>* Slot = nullptr;     ///< the writer's level test of Tag
    std::size_t BacktraceSize = 0;                   ///< the ring's size; 0: no ring
    std::mutex BacktraceLock;                        ///< guards Backtrace
    std::deque<std::unique_ptr<TLogItem>> Backtrace; ///< under BacktraceLock, oldest first
    /// Rows at this level or above are flushed (flush_on); cNoLevel: none.
    std::atomic<int> FlushOn{cNoLevel};
    /// The level given to set_level; cNoLevel: none.
    std::atomic<int> Level{cNoLevel};
    std::mutex FaultLock;           ///< guards Reported
    std::set<std::string> Reported; ///< the faults reported once, under FaultLock

    static constexpr int cNoLevel = 127;
};

namespace {

// A logger that writes nothing: no level passes.
const std::atomic<TLogType> cClosedGate{TLogType::Off};
// A gate every level passes: foreign writers, and loggers with a ring (which decide later).
const std::atomic<TLogType> cOpenGate{TLogType::Trace};

constexpr std::string_view cBacktraceMark = "[backtrace] ";

} // namespace

std::int64_t MonotonicNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               platform::MonotonicNow().time_since_epoch())
        .count();
}

} // namespace detail

Logger::Logger() noexcept : FGate(&detail::cClosedGate) {}

const std::string& Logger::tag() const noexcept {
    static const std::string none;
    return FState ? FState->Tag : none;
}

const std::shared_ptr<ILogWriter>& Logger::writer() const noexcept {
    static const std::shared_ptr<ILogWriter> none;
    return FState ? FState->Writer : none;
}

namespace {

/// Reports a fault of a logger once, through its writer's fault channel: the same text again
/// (a format error logged in a loop) is not reported again.
void ReportOnce(detail::TLoggerState& aState, const std::string& aText,
                TFaultKind aKind = TFaultKind::Format) noexcept {
    try {
        {
            // Formats made at run time may differ every time: past a bound, faults are no
            // longer told apart (their rows still say what went wrong).
            constexpr std::size_t cMostFaults = 1024;
            const std::lock_guard<std::mutex> lock(aState.FaultLock);
            if (aState.Reported.size() >= cMostFaults || !aState.Reported.insert(aText).second) {
                return;
            }
        }
        if (aState.Core != nullptr) {
            aState.Core->SubmitFault(TFaultReport{aKind, {}, aText, 1});
            return;
        }
        // A writer of one's own has no fault channel.
        platform::WriteReportLine(aText);
    } catch (...) {
        // Out of memory while reporting: nothing more can be said.
    }
}

/// The text of the exception being handled.
std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

bool Logger::flush(std::chrono::milliseconds aTimeout) const noexcept {
    if (!FState) {
        return true;
    }
    try {
        FState->Writer->Flush(aTimeout);
        return true;
    } catch (...) {
        return false;
    }
}

void Logger::flush_on(TLogType aLevel) const noexcept {
    if (FState) {
        FState->FlushOn.store(static_cast<int>(aLevel), std::memory_order_relaxed);
    }
}

void Logger::set_level(TLogType aLevel) const noexcept {
    if (!FState) {
        return;
    }
    try {
        FState->Writer->SetTagLogLevel(FState->Tag, aLevel);
        FState->Level.store(static_cast<int>(aLevel), std::memory_order_relaxed);
    } catch (...) {
        ReportOnce(*FState,
                   "set_level for \"" + FState->Tag + "\" failed: " + CurrentExceptionText(),
                   TFaultKind::Notice);
    }
}

TLogType Logger::level() const noexcept {
    if (!FState) {
        return TLogType::Off;
    }
    const int level = FState->Level.load(std::memory_order_relaxed);
    if (level != detail::TLoggerState::cNoLevel) {
        return static_cast<TLogType>(level);
    }
    try {
        return FState->Writer->GetLogLevel();
    } catch (...) {
        return TLogType::Debug;
    }
}

namespace {

/// The skipped count of a rate-limited row, after its message.
void AppendSkipped(std::string& aMessage, std::uint64_t aSkipped) {
    if (aSkipped > 0) {
        fmt::format_to(std::back_inserter(aMessage), " [{} skipped]", aSkipped);
    }
}

/// Takes the ring's rows, oldest first.
std::deque<std::unique_ptr<TLogItem>> TakeBacktrace(detail::TLoggerState& aState) {
    std::lock_guard<std::mutex> lock(aState.BacktraceLock);
    return std::exchange(aState.Backtrace, {});
}

void SubmitBacktrace(detail::TLoggerState& aState) {
    for (auto& item : TakeBacktrace(aState)) {
        aState.Core->SubmitItem(std::move(item));
    }
}

} // namespace

void Logger::AfterInlineRare(TLogType aLevel) const noexcept {
    try {
        FSink->AfterCommit();
    } catch (...) {
        // the logger thread's own poll and time-outs still find the row
    }
    FlushIfAsked(aLevel);
}

void Logger::dump_backtrace() const noexcept {
    if (FState && FState->Core != nullptr) {
        try {
            SubmitBacktrace(*FState);
        } catch (...) {
            ReportOnce(*FState,
                       "The backtrace of \"" + FState->Tag +
                           "\" could not be written: " + CurrentExceptionText(),
                       TFaultKind::RowsLost);
        }
    }
}

namespace {

/// The row of a format that its arguments did not fit, as spdlog writes it: the format
/// itself, then the reason.
std::string FormatErrorRow(fmt::string_view aFormat, const std::string& aReason) {
    std::string row(aFormat.data(), aFormat.size());
    row += " [format error: ";
    row += aReason;
    row += ']';
    return row;
}

void ReportFormatError(detail::TLoggerState& aState, fmt::string_view aFormat,
                       const std::string& aReason) noexcept {
    try {
        ReportOnce(aState, "The format \"" + std::string(aFormat.data(), aFormat.size()) +
                               "\" of a row of \"" + aState.Tag +
                               "\" does not fit its arguments (" + aReason +
                               "); its rows are written with the error noted");
    } catch (...) {
        // Out of memory while reporting: the row says it still.
    }
}

} // namespace

void Logger::Write(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                   fmt::string_view aFormat, fmt::format_args aArgs, TLogField* aFields,
                   std::size_t aFieldCount) const noexcept {
    // fmt's stack buffer, then one copy into the item's text (which keeps its room): a string
    // grown by fmt itself is resized, and zero-filled, once per piece.
    fmt::memory_buffer text;
    try {
        fmt::vformat_to(fmt::appender(text), aFormat, aArgs);
    } catch (...) {
        WriteFailed(aLevel, aSite, aSkipped, aFormat);
        return;
    }
    WriteText(aLevel, aSite, aSkipped, std::string_view(text.data(), text.size()), aFields,
              aFieldCount);
}

void Logger::WriteFailed(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                         fmt::string_view aFormat) const noexcept {
    std::string row;
    try {
        const std::string reason = CurrentExceptionText();
        row = FormatErrorRow(aFormat, reason);
        ReportFormatError(*FState, aFormat, reason);
    } catch (...) {
        return; // out of memory: the row cannot be made
    }
    WriteText(aLevel, aSite, aSkipped, row, nullptr, 0);
}

void Logger::WriteText(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                       std::string_view aText, TLogField* aFields,
                       std::size_t aFieldCount) const noexcept {
    detail::TLoggerState& state = *FState;
    try {
        SubmitText(state, aLevel, aSite, aSkipped, aText, aFields, aFieldCount);
    } catch (...) {
        ReportOnce(state, "A row of \"" + state.Tag + "\" was lost: " + CurrentExceptionText(),
                   TFaultKind::RowsLost);
        return;
    }
    if (aLevel >= static_cast<TLogType>(state.FlushOn.load(std::memory_order_relaxed)) &&
        !flush()) {
        ReportOnce(state,
                   "A flush after a row of \"" + state.Tag +
                       "\" found rows not written (see the writer's reports)",
                   TFaultKind::Notice);
    }
}

void Logger::SubmitText(detail::TLoggerState& aState, TLogType aLevel, const TSourceLocation* aSite,
                        std::uint64_t aSkipped, std::string_view aText, TLogField* aFields,
                        std::size_t aFieldCount) {
    detail::TLoggerState& state = aState;
    if (state.Core == nullptr) {
        std::string message(aText);
        AppendSkipped(message, aSkipped);
        state.Writer->Log(aLevel, message, state.Tag);
        return;
    }
    // With a ring, the gate let every level through: the writer's test is made here.
    const bool toRing =
        state.BacktraceSize > 0 && aLevel < state.Slot->load(std::memory_order_relaxed);
    std::unique_ptr<TLogItem> item = state.Core->MakeRowItem(aLevel, state.Tag);
    try {
        std::string& message = state.Core->RowMessage(*item);
        if (toRing) {
            message.assign(detail::cBacktraceMark);
        }
        message.append(aText);
        AppendSkipped(message, aSkipped);
        if (aFieldCount > 0) {
            item->SetExtras(TLogItemExtrasRef(
                aSite, std::vector<TLogField>(std::make_move_iterator(aFields),
                                              std::make_move_iterator(aFields + aFieldCount))));
        } else if (aSite != nullptr) {
            item->SetExtras(TLogItemExtrasRef(*aSite));
        }
    } catch (...) {
        state.Core->KeepRowItem(std::move(item));
        throw;
    }
    if (toRing) {
        std::unique_ptr<TLogItem> oldest;
        {
            std::lock_guard<std::mutex> lock(state.BacktraceLock);
            state.Backtrace.push_back(std::move(item));
            if (state.Backtrace.size() > state.BacktraceSize) {
                oldest = std::move(state.Backtrace.front());
                state.Backtrace.pop_front();
            }
        }
        return;
    }
    if (state.BacktraceSize > 0 && aLevel >= TLogType::Error) {
        SubmitBacktrace(state);
    }
    state.Core->SubmitItem(std::move(item));
}

Logger MakeLogger(std::shared_ptr<ILogWriter> aWriter, std::string_view aTag,
                  const TLoggerOptions& aOptions) {
    if (!aWriter) {
        throw std::invalid_argument("MakeLogger: the writer is null");
    }
    auto state = std::make_shared<detail::TLoggerState>();
    state->Core = RowSinkOf(*aWriter);
    state->Writer = std::move(aWriter);
    state->Tag.assign(aTag);
    state->BacktraceSize = aOptions.Backtrace;
    Logger logger;
    if (state->Core != nullptr) {
        state->Slot = &state->Core->LevelGate(aTag);
        logger.FGate = state->BacktraceSize > 0 ? &detail::cOpenGate : state->Slot;
        // A backtrace ring decides on every row after its formatting: no deferred rows then.
        if (state->Core->TakesRecords() && state->BacktraceSize == 0) {
            logger.FSink = state->Core;
            logger.FTagKey = state->Core->TagKey(aTag);
            logger.FFlushOn = &state->FlushOn;
            logger.FRingKey = state->Core->Serial();
        }
    } else {
        logger.FGate = &detail::cOpenGate;
    }
    logger.FState = std::move(state);
    return logger;
}

} // namespace quillon

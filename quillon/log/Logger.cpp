#include "quillon/log/Logger.h"

#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "quillon/core/internal/LogWriter.h"
#include "quillon/log/Macros.h"
#include "quillon/platform/Clock.h"

namespace quillon {

namespace detail {

/// What the copies of one Logger share.
struct TLoggerState {
    std::shared_ptr<ILogWriter> Writer;              ///< the writer the rows go to
    TCustomLogWriter* Core = nullptr;                ///< Writer, when BuildLogWriter made it
    std::string Tag;                                 ///< the rows' tag
    const std::atomic<TLogType>* Slot = nullptr;     ///< the writer's level test of Tag
    std::size_t BacktraceSize = 0;                   ///< the ring's size; 0: no ring
    std::mutex BacktraceLock;                        ///< guards Backtrace
    std::deque<std::unique_ptr<TLogItem>> Backtrace; ///< under BacktraceLock, oldest first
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

void Logger::flush(std::chrono::milliseconds aTimeout) const {
    if (FState) {
        FState->Writer->Flush(aTimeout);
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
        aState.Core->SubmitFront(std::move(item));
    }
}

} // namespace

void Logger::dump_backtrace() const {
    if (FState && FState->Core != nullptr) {
        SubmitBacktrace(*FState);
    }
}

void Logger::Write(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                   fmt::string_view aFormat, fmt::format_args aArgs, TLogField* aFields,
                   std::size_t aFieldCount) const {
    // fmt's stack buffer, then one copy into the item's text (which keeps its room): a string
    // grown by fmt itself is resized, and zero-filled, once per piece.
    fmt::memory_buffer text;
    try {
        fmt::vformat_to(fmt::appender(text), aFormat, aArgs);
    } catch (const fmt::format_error& e) {
        throw platform::EConvertError(e.what());
    }
    WriteText(aLevel, aSite, aSkipped, std::string_view(text.data(), text.size()), aFields,
              aFieldCount);
}

void Logger::WriteText(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                       std::string_view aText, TLogField* aFields, std::size_t aFieldCount) const {
    detail::TLoggerState& state = *FState;
    if (state.Core == nullptr) {
        std::string message(aText);
        AppendSkipped(message, aSkipped);
        state.Writer->Log(aLevel, message, state.Tag);
        return;
    }
    // With a ring, the gate let every level through: the writer's test is made here.
    const bool toRing =
        state.BacktraceSize > 0 && aLevel < state.Slot->load(std::memory_order_relaxed);
    std::unique_ptr<TLogItem> item = TCustomLogWriter::FrontItem(aLevel, state.Tag);
    try {
        std::string& message = TCustomLogWriter::FrontMessage(*item);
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
        TCustomLogWriter::KeepFrontItem(std::move(item));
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
    state.Core->SubmitFront(std::move(item));
}

Logger MakeLogger(std::shared_ptr<ILogWriter> aWriter, std::string_view aTag,
                  const TLoggerOptions& aOptions) {
    if (!aWriter) {
        throw std::invalid_argument("MakeLogger: the writer is null");
    }
    auto state = std::make_shared<detail::TLoggerState>();
    state->Core = dynamic_cast<TCustomLogWriter*>(aWriter.get());
    state->Writer = std::move(aWriter);
    state->Tag.assign(aTag);
    state->BacktraceSize = aOptions.Backtrace;
    Logger logger;
    if (state->Core != nullptr) {
        state->Slot = &state->Core->LevelSlot(aTag).Threshold;
        logger.FGate = state->BacktraceSize > 0 ? &detail::cOpenGate : state->Slot;
        // A backtrace ring decides on every row after its formatting: no deferred rows then.
        if (state->Core->HasRings() && state->BacktraceSize == 0) {
            logger.FSink = state->Core;
            logger.FTagKey = state->Core->TagKey(aTag);
        }
    } else {
        logger.FGate = &detail::cOpenGate;
    }
    logger.FState = std::move(state);
    return logger;
}

} // namespace quillon

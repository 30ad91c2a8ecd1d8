/*
 * Turns log items into text rows for appenders and tells registered watchers when an appender's
 * level changes. Setup prepares the date format and empties the time stamp cache that AppendLogRow
 * then relies on from row to row. A row is built either by the OnLogRow callback or from the log
 * format, with source and fields added when RowExtras is set. Faults and signs of progress go to
 * the worker that runs on the calling thread, if there is one.
 */
#include "quillon/core/Quillon.h"

#include <algorithm>

#include "quillon/core/internal/AppenderThread.h"
#include "quillon/core/internal/LevelWatch.h"
#include "quillon/core/internal/LossReport.h"
#include "quillon/platform/Descriptor.h"
#include "quillon/platform/TypeName.h"
#include "quillon/runtime/DateTimeText.h"

namespace quillon {

// ---------------------------------------------------------------------------------------------
// TAppenderLevelWatch

TAppenderLevelWatch* TAppenderLevelWatch::Of(ILogAppender& aAppender) noexcept {
    // The result is a plain pointer into the appender's own shared state, so the caller must keep
    // the appender alive while using it. An appender of another base gives null.
    auto* base = dynamic_cast<TQuillonAppenderBase*>(&aAppender);
    return base != nullptr ? base->FLevelWatch.get() : nullptr;
}

bool TAppenderLevelWatch::Watchable(const ILogAppender& aAppender) noexcept {
    return dynamic_cast<const TQuillonAppenderBase*>(&aAppender) != nullptr;
}

void TAppenderLevelWatch::Add(std::weak_ptr<ILevelWatcher> aWatcher) {
    std::lock_guard<std::mutex> lock(FLock);
    // Expired entries are dropped on each addition, so watchers that went away without calling
    // Remove do not pile up.
    FWatchers.erase(std::remove_if(FWatchers.begin(), FWatchers.end(),
                                   [](const auto& aWeak) { return aWeak.expired(); }),
                    FWatchers.end());
    FWatchers.push_back(std::move(aWatcher));
}

void TAppenderLevelWatch::Remove(const ILevelWatcher* aWatcher) {
    std::lock_guard<std::mutex> lock(FLock);
    FWatchers.erase(std::remove_if(FWatchers.begin(), FWatchers.end(),
                                   [aWatcher](const auto& aWeak) {
                                       auto watcher = aWeak.lock();
                                       return !watcher || watcher.get() == aWatcher;
                                   }),
                    FWatchers.end());
}

void TAppenderLevelWatch::Notify() {
    // Strong references are collected under the lock and called after it is released. A watcher
    // can therefore call Add or Remove from its callback without deadlocking on FLock, and stays
    // alive during the call. One removed meanwhile may still be called once.
    std::vector<std::shared_ptr<ILevelWatcher>> watchers;
    {
        std::lock_guard<std::mutex> lock(FLock);
        for (const auto& weak : FWatchers) {
            if (auto watcher = weak.lock()) {
                watchers.push_back(std::move(watcher));
            }
        }
    }
    for (const auto& watcher : watchers) {
        watcher->AppenderLevelChanged();
    }
}

// ---------------------------------------------------------------------------------------------
// TQuillonAppenderBase

TFormatSettings GetDefaultFormatSettings() {
    TFormatSettings settings;
    settings.DateSeparator = '-';
    settings.TimeSeparator = ':';
    settings.ShortDateFormat = "YYYY-MM-DD HH:NN:SS:ZZZ";
    settings.ShortTimeFormat = "HH:NN:SS";
    return settings;
}

TQuillonAppenderBase::TQuillonAppenderBase(std::string aLogFormat)
    : FLogFormat(std::move(aLogFormat)), FLevelWatch(std::make_shared<TAppenderLevelWatch>()) {}

void TQuillonAppenderBase::SetLogLevel(TLogType Value) {
    // The level is stored before the watchers run, so one that reads it in its callback does not
    // get the old value.
    FLogLevel.store(Value, std::memory_order_relaxed);
    FLevelWatch->Notify();
}

void TQuillonAppenderBase::Setup() {
    platform::ReserveStandardStreams();
    FFormatSettings = GetDefaultFormatSettings();
    FDefaultStamp = true;
    FStampSecond = -1;
    // From 1 to 0 is an empty range that no stamp lies in, so the first row after Setup renders
    // its stamp text.
    FStampFrom = 1;
    FStampUntil = 0;
}

void TQuillonAppenderBase::TryToRestart(bool& Restarted) {
    // Unless overridden, a restart counts as failed, and the worker goes back to its pause instead
    // of writing again.
    Restarted = false;
}

std::string TQuillonAppenderBase::TimeStampText(TDateTime aTimeStamp) const {
    std::string text;
    TimeStampText(aTimeStamp, text);
    return text;
}

void TQuillonAppenderBase::TimeStampText(TDateTime aTimeStamp, std::string& aText) const {
    if (FDefaultStamp) {
        platform::RowStampText(aText, aTimeStamp, FFormatSettings, FStampSecond, FStampPrefix);
    } else {
        platform::DateTimeToString(aText, "", aTimeStamp, FFormatSettings);
    }
}

std::string TQuillonAppenderBase::FormatLog(const TLogItem& aLogItem) {
    std::string row;
    FormatLogTo(aLogItem, row);
    return row;
}

void TQuillonAppenderBase::FormatLogTo(const TLogItem& aLogItem, std::string& aRow) {
    aRow.clear();
    if (OnLogRow) {
        OnLogRow(aLogItem, aRow); // the callback's row arrives empty
        return;
    }
    AppendLogRow(aLogItem, aRow);
}

void TQuillonAppenderBase::AppendLogRow(const TLogItem& aLogItem, std::string& aText) {
    if (OnLogRow) {
        // The callback fills a string of its own, so it can't touch rows already gathered in
        // aText. Its text replaces the whole row, extras included.
        std::string row;
        OnLogRow(aLogItem, row);
        aText += row;
        return;
    }
    const TDateTime stamp = aLogItem.TimeStamp();
    // Rows whose stamps lie between FStampFrom and FStampUntil reuse FStampText. The negated form
    // also renders afresh for a NaN stamp, which fails both comparisons.
    if (!(stamp >= FStampFrom && stamp <= FStampUntil)) {
        if (FDefaultStamp) {
            platform::TStampRange range;
            platform::RowStampText(FStampText, stamp, FFormatSettings, FStampSecond, FStampPrefix,
                                   range);
            FStampFrom = range.From;
            FStampUntil = range.Until;
        } else {
            // The range is left alone here, so after Setup's empty range this path renders the
            // text for each row.
            TimeStampText(stamp, FStampText);
        }
    }
    const TVarRec args[] = {
        FStampText,
        static_cast<std::int32_t>(aLogItem.ThreadID()),
        aLogItem.LogTypeAsString(),
        aLogItem.LogMessage(),
        aLogItem.LogTag(),
    };
    FLogFormat.FormatTo(aText, args); // leaves aText as it was when it raises
    if (RowExtras) {
        AppendLogExtrasText(aText, aLogItem, true);
    }
}

// Gives a view into aPath, valid as long as its characters are. "src/core/Main.cpp" gives
// "Main.cpp", a path without a slash comes back whole, and one ending in a slash gives an empty
// view.
std::string_view SourceFileName(std::string_view aPath) noexcept {
    const std::size_t slash = aPath.find_last_of('/');
    return slash == std::string_view::npos ? aPath : aPath.substr(slash + 1);
}

void AppendLogExtrasText(std::string& aText, const TLogItem& aLogItem, bool aWithSource) {
    const TSourceLocation* source = aLogItem.Source();
    if (aWithSource && source != nullptr) {
        aText += ' ';
        aText += SourceFileName(source->File);
        aText += ':';
        aText += std::to_string(source->Line);
    }
    constexpr char cHex[] = "0123456789abcdef";
    for (const TLogField& field : aLogItem.Fields()) {
        aText += ' ';
        aText += field.Name;
        aText += '=';
        // Quotes keep the name=value pairs separable: an empty value, or one with a space, quote,
        // equals sign or control character, gets them. A backslash alone does not, and is then
        // written single. The cast keeps UTF-8 bytes, negative where char is signed, from passing
        // as control characters.
        const bool quote =
            field.Value.empty() || std::any_of(field.Value.begin(), field.Value.end(), [](char c) {
                return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20;
            });
        if (!quote) {
            aText += field.Value;
            continue;
        }
        aText += '"';
        for (const char c : field.Value) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                aText += '\\';
                aText += c;
            } else if (c == '\n') {
                aText += "\\n";
            } else if (c == '\t') {
                aText += "\\t";
            } else if (u < 0x20) {
                aText += "\\x";
                // The high half of the byte comes first: 0x1B gives 1 and then b, written as \x1b.
                aText += cHex[u >> 4];
                aText += cHex[u & 0x0F];
            } else {
                aText += c;
            }
        }
        aText += '"';
    }
}

void TQuillonAppenderBase::RestartFailed(std::string_view aReason) const noexcept {
    // The worker clears this text before each TryToRestart and reports it as the reason for the
    // pause if the restart fails without raising. Outside a worker thread the call does nothing.
    TAppenderThread::NoteRestartFault(aReason);
}

void TQuillonAppenderBase::NoteProgress() noexcept {
    // Raises the count by which the dispatcher tells a slow worker from a stuck one, so a long
    // call that keeps advancing should repeat it.
    TAppenderThread::NoteProgress();
}

void TQuillonAppenderBase::ReportFault(std::string_view aMessage) const noexcept {
    // On the worker, through the writer's fault channel; elsewhere straight to standard error.
    if (TAppenderThread::Notice(aMessage)) {
        return;
    }
    try {
        TLossReport::WriteLine(platform::ClassName(*this) + ": " + std::string(aMessage));
    } catch (...) {
        // No memory for the line: there is nobody else to tell.
    }
}

} // namespace quillon

/*
 * Keeps a log level per tag and folds it, with a writer's own level and its appenders' levels,
 * into one atomic threshold per tag slot. TTagLevels replaces a sorted table as a whole under its
 * lock, and Lookup reads it through a small per-thread cache that a version number keeps current.
 * TWriterLevels changes its levels, slots and appenders under its own lock, taken before the
 * table's, and recomputes the thresholds before letting go. The parsing functions turn the text of
 * QUILLON_LEVEL into a setting and collect what they could not understand, so that one bad entry
 * does not lose the others.
 */
#include "quillon/core/internal/TagLevels.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "quillon/core/internal/LossReport.h"
#include "quillon/platform/ThreadOwned.h"

namespace quillon {

namespace {

// The result is a view into the caller's text, valid only as long as that text; a text of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view aText) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!aText.empty() && blank(aText.front())) {
        aText.remove_prefix(1);
    }
    while (!aText.empty() && blank(aText.back())) {
        aText.remove_suffix(1);
    }
    return aText;
}

// Folds only aText, and only the letters A to Z, so aLowerName must already be in lower case:
// "WARN" matches "warn", but nothing matches "Warn". The locale plays no part.
bool SameText(std::string_view aText, std::string_view aLowerName) {
    if (aText.size() != aLowerName.size()) {
        return false;
    }
    for (std::size_t i = 0; i < aText.size(); ++i) {
        char c = aText[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != aLowerName[i]) {
            return false;
        }
    }
    return true;
}

// Expects a name without blanks around it, as Trim leaves it. An unknown name gives nullopt, which
// is distinct from the valid level "off".
std::optional<TLogType> LevelNamed(std::string_view aName) {
    if (SameText(aName, "trace")) {
        return TLogType::Trace;
    }
    if (SameText(aName, "debug")) {
        return TLogType::Debug;
    }
    if (SameText(aName, "info")) {
        return TLogType::Info;
    }
    if (SameText(aName, "warning") || SameText(aName, "warn")) {
        return TLogType::Warning;
    }
    if (SameText(aName, "error") || SameText(aName, "err")) {
        return TLogType::Error;
    }
    if (SameText(aName, "critical")) {
        return TLogType::Critical;
    }
    if (SameText(aName, "off")) {
        return TLogType::Off;
    }
    return std::nullopt;
}

// Gives one name per level, so an alias is not kept: "warn" is described as "warning". The "?" is
// reached only by a value outside the listed levels.
std::string_view LevelName(TLogType aLevel) {
    switch (aLevel) {
    case TLogType::Trace:
        return "trace";
    case TLogType::Debug:
        return "debug";
    case TLogType::Info:
        return "info";
    case TLogType::Warning:
        return "warning";
    case TLogType::Error:
        return "error";
    case TLogType::Critical:
        return "critical";
    case TLogType::Off:
        return "off";
    }
    return "?";
}

std::string Quoted(std::string_view aText) {
    return "\"" + std::string(aText) + "\"";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TTagLevels

namespace {

// Starts at 1 because an Id of 0 marks an unused cache entry. Only uniqueness matters, so relaxed
// order is enough.
std::atomic<std::uint64_t> gNextTagLevelsId{1};

/// The tables that this thread used last, one per writer it logs through (a few at most).
struct TTableCache {
    // Matched by Id and not by address: a table object built where a destroyed one stood gets a
    // new Id and cannot pick up the old entry. The shared pointer may keep a table alive after its
    // TTagLevels is gone, until the entry is reused.
    struct TEntry {
        std::uint64_t Id = 0;
        std::uint64_t Version = 0;
        std::shared_ptr<const TTagLevels::TTable> Table;
    };
    // Entries are replaced in turn, so a thread that cycles through five tables misses every time
    // and takes the lock for each lookup.
    static constexpr std::size_t cEntries = 4;
    TEntry Entries[cEntries];
    std::size_t Next = 0; ///< the entry to replace next
};

struct TTableCacheKey;

// Needs a table sorted by tag with no tag twice, as Set keeps it. Tags match exactly, case
// included; one that is not in the table gets aDefault.
TLogType Search(const TTagLevels::TTable& aTable, std::string_view aTag, TLogType aDefault) {
    if (aTable.size() <= 8) {
        // A handful of tags: a scan that compares lengths first beats the halving.
        for (const auto& [tag, level] : aTable) {
            if (tag.size() == aTag.size() && std::string_view(tag) == aTag) {
                return level;
            }
        }
        return aDefault;
    }
    auto place = std::lower_bound(aTable.begin(), aTable.end(), aTag,
                                  [](const auto& aEntry, std::string_view aKey) {
                                      return std::string_view(aEntry.first) < aKey;
                                  });
    return place != aTable.end() && place->first == aTag ? place->second : aDefault;
}

} // namespace

TTagLevels::TTagLevels() : FId(gNextTagLevelsId.fetch_add(1, std::memory_order_relaxed)) {}

TTagLevels::~TTagLevels() = default;

void TTagLevels::Set(std::string_view aTag, TLogType aLevel) {
    std::lock_guard<std::mutex> lock(FLock);
    // Works on a copy, since threads may be reading the published table without the lock; that one
    // is never changed in place.
    auto table = FTable ? std::make_shared<TTable>(*FTable) : std::make_shared<TTable>();
    auto place = std::lower_bound(table->begin(), table->end(), aTag,
                                  [](const auto& aEntry, std::string_view aKey) {
                                      return std::string_view(aEntry.first) < aKey;
                                  });
    if (place != table->end() && place->first == aTag) {
        // Returning before the version moves keeps every thread's cached table valid.
        if (place->second == aLevel) {
            return; // nothing changes
        }
        place->second = aLevel;
    } else {
        table->emplace(place, std::string(aTag), aLevel);
    }
    FTable = std::move(table);
    // Raised under the same lock as the table's swap, so that a reader holding the lock sees a
    // table and a version that belong together. FAny comes last: whoever reads it as true with
    // acquire order sees the new version too.
    FVersion.fetch_add(1, std::memory_order_release);
    FAny.store(true, std::memory_order_release);
}

// When the cached version is current, this takes no lock: one atomic load and a scan of four
// entries. A table that was never set is cached as null and gives aDefault.
TLogType TTagLevels::Lookup(std::string_view aTag, TLogType aDefault) const {
    const std::uint64_t version = FVersion.load(std::memory_order_acquire);
    TTableCache& cache = platform::ThreadOwned<TTableCacheKey, TTableCache>();
    TTableCache::TEntry* entry = nullptr;
    for (auto& candidate : cache.Entries) {
        if (candidate.Id == FId) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        entry = &cache.Entries[cache.Next];
        cache.Next = (cache.Next + 1) % TTableCache::cEntries;
        entry->Id = 0;
    }
    if (entry->Id != FId || entry->Version != version) {
        // A new table (or a writer this thread has not seen): taken once, under the lock.
        std::shared_ptr<const TTable> table;
        // Read again under the lock, as Set may have run since the first load. If that load saw 3
        // and the table is now the one of version 4, the entry is stored as 4 and the next lookup
        // hits.
        std::uint64_t current = 0;
        {
            std::lock_guard<std::mutex> lock(FLock);
            table = FTable;
            current = FVersion.load(std::memory_order_relaxed);
        }
        entry->Table = std::move(table); // an old table may be freed here, outside the lock
        entry->Version = current;
        entry->Id = FId;
    }
    return entry->Table ? Search(*entry->Table, aTag, aDefault) : aDefault;
}

// ---------------------------------------------------------------------------------------------
// TWriterLevels

void TWriterLevels::SetLevel(TLogType aLevel) {
    std::lock_guard<std::mutex> lock(FLock);
    FLevel.store(aLevel, std::memory_order_relaxed);
    RecomputeLocked();
}

void TWriterLevels::SetTagLevel(std::string_view aTag, TLogType aLevel) {
    std::lock_guard<std::mutex> lock(FLock);
    FTagLevels.Set(aTag, aLevel);
    RecomputeLocked();
}

// Search and insertion share the lock, so two threads asking for one tag get the same slot. The
// reference is used after the lock is released, so FSlots must be a container that does not move
// its elements as it grows.
const TLevelSlot& TWriterLevels::SlotFor(std::string_view aTag) {
    std::lock_guard<std::mutex> lock(FLock);
    for (const TLevelSlot& slot : FSlots) {
        if (slot.Tag == aTag) {
            return slot;
        }
    }
    TLevelSlot& slot = FSlots.emplace_back();
    slot.Tag.assign(aTag);
    // Gives the new slot its threshold before the caller can see it.
    RecomputeLocked();
    return slot;
}

void TWriterLevels::AddAppender(const std::shared_ptr<ILogAppender>& aAppender) {
    // Registered before the appender's level is read below: a change in between leads to another
    // recompute instead of being missed. weak_from_this gives a usable pointer only when a
    // shared_ptr owns this object, so appenders cannot be added from the constructor.
    if (TAppenderLevelWatch* watch = TAppenderLevelWatch::Of(*aAppender)) {
        watch->Add(weak_from_this());
    }
    std::lock_guard<std::mutex> lock(FLock);
    FAppenders.push_back(aAppender);
    RecomputeLocked();
}

void TWriterLevels::DelAppender(const std::shared_ptr<ILogAppender>& aAppender) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto& items = FAppenders;
        // An appender that is not in the list leaves its watch untouched. One that was added twice
        // is removed entirely by a single call.
        if (std::find(items.begin(), items.end(), aAppender) == items.end()) {
            return;
        }
        items.erase(std::remove(items.begin(), items.end(), aAppender), items.end());
        RecomputeLocked();
    }
    if (TAppenderLevelWatch* watch = TAppenderLevelWatch::Of(*aAppender)) {
        watch->Remove(this);
    }
}

// For callers that do not hold FLock; a method here that already holds it must call
// RecomputeLocked, or it would lock the mutex twice.
void TWriterLevels::Recompute() {
    std::lock_guard<std::mutex> lock(FLock);
    RecomputeLocked();
}

// FLock must be held. A slot's threshold is the higher of its tag's level and the lowest appender
// level, which relies on the levels rising from Trace to Off. With a tag at Debug and appenders at
// Warning and Error, lowest is Warning and so is the threshold, as no appender would take a Debug
// row.
void TWriterLevels::RecomputeLocked() {
    // No appender at all: the rows go nowhere, but ILogWriter::Log still queues them, and so
    // do loggers (an appender may come later).
    TLogType lowest = FAppenders.empty() ? TLogType::Trace : TLogType::Off;
    for (const auto& appender : FAppenders) {
        // An appender whose level cannot be watched may change it without a recompute, so it
        // counts as Trace and its own level never raises the threshold.
        const TLogType level =
            TAppenderLevelWatch::Watchable(*appender) ? appender->GetLogLevel() : TLogType::Trace;
        lowest = std::min(lowest, level);
    }
    const TLogType own = FLevel.load(std::memory_order_relaxed);
    for (TLevelSlot& slot : FSlots) {
        const TLogType tag = FTagLevels.LevelOf(slot.Tag, own);
        slot.Threshold.store(std::max(tag, lowest), std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------------------------
// QUILLON_LEVEL

TLevelSetting ParseLevelSetting(std::string_view aValue) {
    // "info, db=debug, , x=loud" gives the level Info, the tag level db=Debug and two problems: an
    // empty entry and the unknown level "loud".
    TLevelSetting setting;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = aValue.find(',', start);
        const std::string_view raw = aValue.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::string_view entry = Trim(raw);
        // The first equals sign splits the entry, so "a=b=debug" is tag "a" with the unknown level
        // "b=debug".
        const std::size_t equals = entry.find('=');
        if (entry.empty()) {
            // A wholly blank value is no problem, but a stray comma is: "info," leaves an empty
            // last entry.
            if (!Trim(aValue).empty()) {
                setting.Problems.push_back("an empty entry");
            }
        } else if (equals == std::string_view::npos) {
            if (auto level = LevelNamed(entry)) {
                if (setting.Level) {
                    setting.Problems.push_back("a second level " + Quoted(entry) +
                                               " (the last one counts)");
                }
                setting.Level = level;
            } else {
                setting.Problems.push_back("unknown level " + Quoted(entry));
            }
        } else {
            const std::string_view tag = Trim(entry.substr(0, equals));
            const std::string_view name = Trim(entry.substr(equals + 1));
            auto level = LevelNamed(name);
            if (tag.empty()) {
                setting.Problems.push_back("no tag in " + Quoted(entry));
            } else if (!level) {
                setting.Problems.push_back("unknown level " + Quoted(name) + " in " +
                                           Quoted(entry));
            } else {
                // A tag named twice is kept twice, in the order of the text, without a problem
                // being noted.
                setting.TagLevels.emplace_back(std::string(tag), *level);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        // After a trailing comma start equals the size, which substr accepts, giving an empty
        // view.
        start = comma + 1;
    }
    return setting;
}

// Writes the setting in the form the parser reads, such as "info, db=debug", or "nothing" when no
// entry was understood.
std::string DescribeLevelSetting(const TLevelSetting& aSetting) {
    std::string text;
    if (aSetting.Level) {
        text = LevelName(*aSetting.Level);
    }
    for (const auto& [tag, level] : aSetting.TagLevels) {
        if (!text.empty()) {
            text += ", ";
        }
        text += tag;
        text += '=';
        text += LevelName(level);
    }
    return text.empty() ? "nothing" : text;
}

// Entries that were understood are returned even when others failed. With a handler, each call
// reports the problems anew; the once-only rule below covers standard error alone.
TLevelSetting EnvironmentLevelSetting(const TFaultHandler& aHandler) {
    const char* value = std::getenv("QUILLON_LEVEL"); // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || Trim(value).empty()) {
        return {};
    }
    TLevelSetting setting = ParseLevelSetting(value);
    if (!setting.Problems.empty()) {
        std::string problems;
        for (const auto& problem : setting.Problems) {
            problems += problems.empty() ? "" : "; ";
            problems += problem;
        }
        const std::string text = std::string("QUILLON_LEVEL=\"") + value + "\": " + problems +
                                 "; understood: " + DescribeLevelSetting(setting);
        if (aHandler) {
            try {
                aHandler(TFaultReport{TFaultKind::Setting, {}, text, 1});
                return setting;
            } catch (...) {
                // the report did not get through: it goes to standard error
            }
        }
        // Every writer built under the same value would say the same: say it once.
        static std::mutex reportLock;
        // Holds just the last value reported, so a value that changes and then changes back is
        // reported again.
        static std::string reported;
        std::lock_guard<std::mutex> lock(reportLock);
        if (reported != value) {
            reported = value;
            TLossReport::WriteLine(text);
        }
    }
    return setting;
}

} // namespace quillon

#pragma once

// Per-tag levels of a writer, and the QUILLON_LEVEL environment variable that sets them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/core/FaultReport.h"
#include "quillon/core/Quillon.h"
#include "quillon/core/internal/LevelWatch.h"

namespace quillon {

/// The levels of the tags that have one of their own. Read by every logging thread without a
/// lock: the table is an immutable snapshot, replaced as a whole by Set, and each thread keeps
/// the snapshot it last used, checked against a version. A writer without tag levels pays one
/// relaxed load per row; with them, one acquire load, the thread's cache and a search of a
/// small sorted table. A replaced table is freed once no thread's cache holds it any more.
class TTagLevels {
public:
    TTagLevels();
    TTagLevels(const TTagLevels&) = delete;
    TTagLevels& operator=(const TTagLevels&) = delete;
    ~TTagLevels();

    /// Any thread, at any time; the next LevelOf on any thread sees it.
    void Set(std::string_view aTag, TLogType aLevel);
    /// The level of aTag, or aDefault when aTag has none of its own.
    TLogType LevelOf(std::string_view aTag, TLogType aDefault) const {
        return FAny.load(std::memory_order_relaxed) ? Lookup(aTag, aDefault) : aDefault;
    }

    using TTable = std::vector<std::pair<std::string, TLogType>>; ///< sorted by tag

private:
    TLogType Lookup(std::string_view aTag, TLogType aDefault) const;

    const std::uint64_t FId; ///< unique for the process's life: the threads' cache key
    std::atomic<bool> FAny{false};
    std::atomic<std::uint64_t> FVersion{0};
    mutable std::mutex FLock;             ///< Set against Set, and a cache taking the table
    std::shared_ptr<const TTable> FTable; ///< under FLock
};

/// The level test of the loggers of one tag: rows below Threshold are not even formatted.
/// Lives as long as its writer, at a fixed address.
struct TLevelSlot {
    std::string Tag;
    std::atomic<TLogType> Threshold{TLogType::Debug};
};

/// Every level of one writer: its own, its tags', and the lowest level of its appenders,
/// folded into one threshold per logger tag so that a logger tests a row with one relaxed
/// load. Every change recomputes the thresholds before it returns.
class TWriterLevels : public ILevelWatcher, public std::enable_shared_from_this<TWriterLevels> {
public:
    explicit TWriterLevels(TLogType aLevel) : FLevel(aLevel) {}

    TLogType Level() const noexcept { return FLevel.load(std::memory_order_relaxed); }
    void SetLevel(TLogType aLevel);
    /// Only the writer's level, without a lock and without recomputing the loggers' tests.
    void StoreLevel(TLogType aLevel) noexcept { FLevel.store(aLevel, std::memory_order_relaxed); }
    void SetTagLevel(std::string_view aTag, TLogType aLevel);
    /// ILogWriter::Log's filter: the tag's level, or the writer's.
    bool Admits(TLogType aType, std::string_view aTag) const {
        return aType >= FTagLevels.LevelOf(aTag, Level());
    }

    /// The slot of aTag's loggers, made on first use.
    const TLevelSlot& SlotFor(std::string_view aTag);

    /// The appenders whose levels count; an appender that is not a TQuillonAppenderBase
    /// cannot say when its level changes, and counts as Debug.
    void AddAppender(const std::shared_ptr<ILogAppender>& aAppender);
    void DelAppender(const std::shared_ptr<ILogAppender>& aAppender);
    /// Recomputes the loggers' tests from every level.
    void Recompute();
    /// A watched appender's level changed (TQuillonAppenderBase::SetLogLevel).
    void AppenderLevelChanged() override { Recompute(); }

private:
    void RecomputeLocked();

    std::atomic<TLogType> FLevel;
    TTagLevels FTagLevels;
    std::mutex FLock; ///< changes against each other; slots
    std::deque<TLevelSlot> FSlots;
    std::vector<std::shared_ptr<ILogAppender>> FAppenders;
};

/// What a QUILLON_LEVEL value says: "info", or "warning,NET=debug,DB=error" (entries
/// separated by commas, blanks around entries, tags and levels ignored, level names in any
/// case, "warn" for warning, "err" for error, "off" for no rows). Problems holds one text per entry
/// that was not understood.
struct TLevelSetting {
    std::optional<TLogType> Level;
    std::vector<std::pair<std::string, TLogType>> TagLevels;
    std::vector<std::string> Problems;
};

TLevelSetting ParseLevelSetting(std::string_view aValue);
/// "warning, NET=debug", or "nothing" when the value gave neither.
std::string DescribeLevelSetting(const TLevelSetting& aSetting);

/// The environment's QUILLON_LEVEL (nothing when unset or blank). A value with problems is
/// reported, with what was understood of it, to aHandler (TFaultKind::Setting) when there is
/// one, otherwise on standard error once per distinct value.
TLevelSetting EnvironmentLevelSetting(const TFaultHandler& aHandler = nullptr);

} // namespace quillon

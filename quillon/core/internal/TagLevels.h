#pragma once

// Per-tag levels of a writer, and the QUILLON_LEVEL environment variable that sets them.

#include <atomic>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/core/Quillon.h"

namespace quillon {

/// The levels of the tags that have one of their own. Read by every logging thread, changed
/// from any thread at any time; a writer without tag levels pays one relaxed load per row.
class TTagLevels {
public:
    void Set(std::string_view aTag, TLogType aLevel);
    /// The level of aTag, or aDefault when aTag has none of its own.
    TLogType LevelOf(std::string_view aTag, TLogType aDefault) const {
        return FAny.load(std::memory_order_acquire) ? Lookup(aTag, aDefault) : aDefault;
    }

private:
    TLogType Lookup(std::string_view aTag, TLogType aDefault) const;

    std::atomic<bool> FAny{false};
    mutable std::shared_mutex FLock;
    std::map<std::string, TLogType, std::less<>> FLevels; ///< under FLock
};

/// What a QUILLON_LEVEL value says: "info", or "warning,NET=debug,DB=error" (entries
/// separated by commas, blanks around entries, tags and levels ignored, level names in any
/// case, "warn" for warning). Problems holds one text per entry that was not understood.
struct TLevelSetting {
    std::optional<TLogType> Level;
    std::vector<std::pair<std::string, TLogType>> TagLevels;
    std::vector<std::string> Problems;
};

TLevelSetting ParseLevelSetting(std::string_view aValue);
/// "warning, NET=debug", or "nothing" when the value gave neither.
std::string DescribeLevelSetting(const TLevelSetting& aSetting);

/// The environment's QUILLON_LEVEL (nothing when unset or blank). A value with problems is
/// reported on standard error, once per distinct value, with what was understood of it.
TLevelSetting EnvironmentLevelSetting();

} // namespace quillon

#pragma once

// What a file appender keeps for its settings beyond rotation by size.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "quillon/fileappender/Compression.h"
#include "quillon/fileappender/FileAppenderSettings.h"
#include "quillon/fileappender/TimeRotation.h"

namespace quillon {

struct TFileFeatures {
    explicit TFileFeatures(const TFileAppenderSettings& aSettings)
        : Settings(aSettings), Time(aSettings) {}

    TFileAppenderSettings Settings;
    TTimeRotation Time;
    /// The period whose names each tag's files take (worker thread only).
    std::unordered_map<std::string, TPeriod> TagPeriods;
    /// The period that a rotation by time in progress enters once the old file has moved.
    std::optional<TPeriod> NextPeriod;
    /// Tags whose current files of earlier periods (left by earlier runs) were looked for.
    std::unordered_set<std::string> EarlierFilesSought;
    /// Compresses and retains backups on its own thread; only with compression on.
    std::unique_ptr<TBackupCompressor> Compressor;
    /// Whether the appender itself escapes its rows' control characters (the setting is on
    /// and no row callback does it already), and what a kept line break becomes.
    bool EscapeRows = false;
    std::string MarkedBreak;
    std::string Escaped; ///< a row's escaped text, reused (worker thread only)
};

} // namespace quillon

#pragma once

// What the file appender's sources share: retry counts and pauses, the batch writer's sizes,
// and the small rules of tags, names and open errors. Internal: never installed.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quillon/core/Quillon.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/FileStream.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"

namespace quillon::file_appender_detail {

/// Opening a log file that failed is tried again this many times (6 attempts in all),
/// cOpenRetryPauseMs apart.
inline constexpr int cOpenRetryCount = 5;
inline constexpr std::uint32_t cOpenRetryPauseMs = 200;
/// The pause before each new attempt of a rotation's move that failed with an input/output
/// error (MAX_RETRIES attempts in all).
inline constexpr std::uint32_t cMovePauseMs = 50;
inline constexpr std::size_t cPidDigits = 6;
/// How often the name of a file being written is looked at: a file deleted, moved away or
/// replaced by another program is opened again under its name.
inline constexpr auto cNameCheckInterval = std::chrono::seconds(1);
/// A rotation put off is tried again after cRotationRetryFirst, the wait doubling with each
/// failure up to cRotationRetryLast.
inline constexpr auto cRotationRetryFirst = std::chrono::milliseconds(1000);
inline constexpr auto cRotationRetryLast = std::chrono::milliseconds(32000);
/// How long a rotation waits for other writers in the folder to finish theirs, and an open
/// for a rotation to finish.
inline constexpr std::uint32_t cRotationLockTimeoutMs = 5000;
inline constexpr std::uint32_t cOpenLockTimeoutMs = 5000;
/// A run of rows of one file is written once it holds this many bytes.
inline constexpr std::size_t cGroupBytes = std::size_t{64} * 1024;
/// How many rows ahead of the one being rendered a run asks for its item and text: they were
/// written on other threads, and waiting for each in turn would cost a memory trip per row.
inline constexpr std::size_t cPrefetchItems = 8;
inline constexpr std::size_t cPrefetchTexts = 4;
/// The same for the pass that sorts a batch's rows by file, whose steps are a few
/// nanoseconds each: a load takes that many of them to arrive.
inline constexpr std::size_t cClassifyPrefetchItems = 16;
inline constexpr std::size_t cClassifyPrefetchTexts = 8;

/// Starts loading a row's item (or its message text) into this thread's cache.
inline void PrefetchItem(const TLogItem* aItem) noexcept {
    const auto* bytes = reinterpret_cast<const char*>(aItem);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + sizeof(TLogItem) - 1);
}

inline void PrefetchText(const TLogItem* aItem) noexcept {
    __builtin_prefetch(aItem->LogMessage().data());
}

/// Whether two tags are the same, without a library call for the short ones most tags are.
inline bool SameTag(const std::string& aOne, const std::string& aOther) noexcept {
    const std::size_t size = aOne.size();
    if (size != aOther.size()) {
        return false;
    }
    if (size > 16) {
        return std::memcmp(aOne.data(), aOther.data(), size) == 0;
    }
    unsigned char differ = 0;
    for (std::size_t i = 0; i < size; ++i) {
        differ |= static_cast<unsigned char>(aOne[i] ^ aOther[i]);
    }
    return differ == 0;
}

/// FNV-1a over the tag's bytes: a few steps for a short tag, and every byte counts, so
/// that tags with a long common beginning spread over the slots as well.
inline std::uint64_t TagHash(std::string_view aTag) noexcept {
    constexpr std::uint64_t cBasis = 14695981039346656037ull;
    constexpr std::uint64_t cPrime = 1099511628211ull;
    std::uint64_t hash = cBasis;
    for (const char c : aTag) {
        hash = (hash ^ static_cast<unsigned char>(c)) * cPrime;
    }
    return hash ^ (hash >> 32); // the slot is taken from the low bits
}

/// A tag becomes part of a file name: it must not lead out of the logs folder.
inline void CheckLogTag(std::string_view aTag) {
    if (platform::LeadsOutOfItsFolder(aTag)) {
        throw platform::EArgumentException("Invalid log tag \"" + std::string(aTag) +
                                           "\": a tag cannot name a folder");
    }
}

inline std::string ProcessSuffix() {
    std::string digits = std::to_string(platform::CurrentProcessId());
    if (digits.size() < cPidDigits) {
        digits.insert(0, cPidDigits - digits.size(), '0');
    }
    return "_pid_" + digits;
}

/// An open that failed for a reason of that one name, which no second attempt mends: a
/// folder, a link, a FIFO or a device in the way, a name too long.
inline bool IsFaultOfTheName(int aErrorCode) noexcept {
    return aErrorCode == EISDIR || aErrorCode == ELOOP || aErrorCode == ENXIO ||
           aErrorCode == ENAMETOOLONG;
}

inline bool IsOutOfDescriptors(int aErrorCode) noexcept {
    return aErrorCode == EMFILE || aErrorCode == ENFILE;
}

/// The clock of the once-a-second and retry intervals: tests may replace it.
inline std::chrono::steady_clock::time_point Monotonic() {
    return platform::MonotonicNow();
}

inline platform::TFileMode ModeFor(const std::string& aFileName) {
    return platform::FileExists(aFileName) ? platform::TFileMode::OpenWrite
                                           : platform::TFileMode::CreateReadWrite;
}

} // namespace quillon::file_appender_detail

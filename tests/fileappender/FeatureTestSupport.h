#pragma once

// Helpers of the tests of the file appender's settings: items with chosen time stamps,
// gzip files read back, file times set.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "quillon/fileappender/FileAppender.h"
#include "quillon/runtime/DateTime.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace quillon::test {

inline TDateTime At(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond = 0,
                    int aMillisecond = 0) {
    return platform::EncodeDateTime(aYear, aMonth, aDay, aHour, aMinute, aSecond, aMillisecond);
}

inline TLogItem ItemAt(TDateTime aTimeStamp, std::string aMessage, std::string aTag = "MAIN") {
    return TLogItem(TLogType::Info, std::move(aMessage), std::move(aTag), aTimeStamp, 77);
}

inline bool IsMarkerLine(const std::string& aLine, std::string_view aKind) {
    static const std::regex marker(
        R"(#\[(ROTATE|START) LOG \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} ?\])");
    std::smatch match;
    return std::regex_match(aLine, match, marker) && match[1] == std::string(aKind);
}

/// Lines of UTF-8 text split at aLineEnd, markers shown as "<ROTATE>" and "<START>"; a last
/// piece without a line end is shown with "<no line end>".
inline std::vector<std::string> TextLines(std::string aText, std::string_view aLineEnd = "\r\n") {
    if (aText.starts_with("\xEF\xBB\xBF")) {
        aText.erase(0, 3);
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < aText.size();) {
        const std::size_t end = aText.find(aLineEnd, start);
        if (end == std::string::npos) {
            lines.push_back(aText.substr(start) + "<no line end>");
            break;
        }
        std::string line = aText.substr(start, end - start);
        if (IsMarkerLine(line, "ROTATE")) {
            line = "<ROTATE>";
        } else if (IsMarkerLine(line, "START")) {
            line = "<START>";
        }
        lines.push_back(std::move(line));
        start = end + aLineEnd.size();
    }
    return lines;
}

/// The bytes of a gzip file, decompressed; "<not gzip>" when zlib cannot read it whole.
inline std::string Gunzip(const std::string& aPath) {
    gzFile file = gzopen(aPath.c_str(), "rb");
    if (file == nullptr) {
        return "<not gzip>";
    }
    std::string text;
    char buffer[65536];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    int error = Z_OK;
    gzerror(file, &error);
    const bool whole = got == 0 && error == Z_OK && gzeof(file) != 0;
    gzclose(file);
    return whole ? text : "<not gzip>";
}

/// A file's bytes, decompressed when its name ends in ".gz".
inline std::string Content(const std::string& aPath) {
    return aPath.ends_with(".gz") ? Gunzip(aPath) : ReadBytes(aPath);
}

/// Whether the gzip tool accepts a file (zlib reads it whole on Windows, which has no gzip).
inline bool GzipAccepts(const std::string& aPath) {
#ifdef _WIN32
    return Gunzip(aPath) != "<not gzip>";
#else
    const std::string command = "gzip -t '" + aPath + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
#endif
}

inline void WriteGzip(const std::string& aPath, const std::string& aBytes) {
    gzFile file = gzopen(aPath.c_str(), "wb");
    gzwrite(file, aBytes.data(), static_cast<unsigned>(aBytes.size()));
    gzclose(file);
}

/// Sets a file's last write to aDaysAgo days before now.
inline void SetAge(const std::string& aPath, double aDaysAgo) {
#ifdef _WIN32
    std::error_code error;
    std::filesystem::last_write_time(
        aPath,
        std::filesystem::file_time_type::clock::now() -
            std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                std::chrono::duration<double>(aDaysAgo * 86400)),
        error);
    ASSERT_FALSE(error) << aPath << ": " << error.message();
#else
    timespec times[2];
    times[0].tv_sec = std::time(nullptr) - static_cast<std::time_t>(aDaysAgo * 86400);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, aPath.c_str(), times, 0), 0) << aPath;
#endif
}

/// The names of the files in a folder, but for the file that stands for the folder's lock on
/// Windows (".quillon-folder-lock").
inline std::set<std::string> FileNames(const std::string& aFolder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
        names.insert(entry.path().filename().string());
    }
    names.erase(".quillon-folder-lock");
    return names;
}

} // namespace quillon::test

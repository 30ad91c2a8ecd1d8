#pragma once

// Helpers of the sample's tests: a run folder whose a/b/ is the current directory (the
// sample logs two levels up, into the folder itself), and a reader that checks a log file
// row by row against what a list of button presses must have produced.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillon/runtime/Format.h"

namespace quillon::test {

struct SampleRow {
    std::uint32_t ThreadID;
    std::string Level;
    std::string Message;
    std::string Tag;

    friend bool operator==(const SampleRow&, const SampleRow&) = default;
};

/// A fresh temporary folder with a/b/ inside, made the current directory for the object's
/// lifetime; the previous current directory comes back and the folder goes at the end.
class SampleRunFolder {
public:
    SampleRunFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillon_sample_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        fRoot = std::filesystem::canonical(pattern);
        std::filesystem::create_directories(fRoot / "a" / "b");
        fPrevious = std::filesystem::current_path();
        std::filesystem::current_path(fRoot / "a" / "b");
    }
    ~SampleRunFolder() {
        std::error_code ignored;
        std::filesystem::current_path(fPrevious, ignored);
        std::filesystem::remove_all(fRoot, ignored);
    }
    SampleRunFolder(const SampleRunFolder&) = delete;
    SampleRunFolder& operator=(const SampleRunFolder&) = delete;

    const std::filesystem::path& Root() const noexcept { return fRoot; }

    /// The regular files directly in the root (where the log files land), by name.
    std::vector<std::filesystem::path> Files() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(fRoot)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    /// The one log file of the run; fails the test when there is not exactly one.
    std::filesystem::path OnlyFile() const {
        auto files = Files();
        EXPECT_EQ(files.size(), 1u) << "files in " << fRoot;
        return files.empty() ? std::filesystem::path() : files.front();
    }

    /// The rows of the run's log file, none when the run wrote no file (a writer released
    /// before its first row); fails the test when there are several files.
    std::vector<SampleRow> RowsIfAny() const;

private:
    std::filesystem::path fRoot;
    std::filesystem::path fPrevious;
};

/// Reads a log file of the sample: an optional UTF-8 preamble, then rows of the layout
/// "%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]", each ending in CR LF. A line that is not such a
/// row fails the test.
inline std::vector<SampleRow> ReadSampleRows(const std::filesystem::path& aFile) {
    std::ifstream in(aFile, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        bytes.erase(0, 3);
    }
    static const std::regex row(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} ?) \[TID (\d+) *\])"
                                R"(\[([A-Z]+) *\] (.*) \[([^\]]*)\]$)");
    std::vector<SampleRow> rows;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated last line: " << bytes.substr(start);
            break;
        }
        const std::string line = bytes.substr(start, end - start);
        start = end + 2;
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            ADD_FAILURE() << "not a row: " << line;
            continue;
        }
        SampleRow parsed{static_cast<std::uint32_t>(std::stoul(m[2])), m[3], m[4], m[5]};
        // The widths of the layout, exactly.
        const std::string rendered =
            platform::Format("%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]",
                             {m[1].str(), static_cast<int>(parsed.ThreadID), parsed.Level,
                              parsed.Message, parsed.Tag});
        EXPECT_EQ(line, rendered);
        rows.push_back(std::move(parsed));
    }
    return rows;
}

inline std::vector<SampleRow> SampleRunFolder::RowsIfAny() const {
    const auto files = Files();
    EXPECT_LE(files.size(), 1u) << "files in " << fRoot;
    return files.empty() ? std::vector<SampleRow>() : ReadSampleRows(files.front());
}

/// The rows that the window thread writes for one press of buttons 1 to 4 and 6 (none for 5),
/// thread id left 0.
inline std::vector<SampleRow> WindowThreadRows(int aButton) {
    static const char* const levels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    static const char* const texts[] = {"a debug", "a info", "a warning", "an error"};
    std::vector<SampleRow> rows;
    if (aButton >= 1 && aButton <= 4) {
        for (const char* tag : {"TAG1", "TAG2"}) {
            rows.push_back({0, levels[aButton - 1],
                            std::string("This is ") + texts[aButton - 1] + " message with " + tag,
                            tag});
        }
    } else if (aButton == 6) {
        for (int n = 1; n <= 2000; ++n) {
            rows.push_back({0, "DEBUG", "This is debug message Nr. " + std::to_string(n), ""});
        }
    }
    return rows;
}

/// Checks the rows of a run that pressed aPresses in order and let every thread finish:
/// - rows of other tags than MULTITHREADING are those of the presses of 1 to 4 and 6, in
///   press order, all from one thread;
/// - each press of 5 adds four threads of 800 rows, levels cycling DEBUG, INFO, WARNING,
///   ERROR, each message naming its own thread id.
inline void ExpectRowsOfPresses(const std::vector<SampleRow>& aRows,
                                const std::vector<int>& aPresses) {
    std::vector<SampleRow> expected;
    std::size_t fives = 0;
    for (int button : aPresses) {
        auto rows = WindowThreadRows(button);
        expected.insert(expected.end(), rows.begin(), rows.end());
        fives += button == 5 ? 1 : 0;
    }

    std::vector<SampleRow> windowRows;
    std::map<std::uint32_t, std::vector<SampleRow>> threadRows;
    for (const SampleRow& row : aRows) {
        if (row.Tag == "MULTITHREADING") {
            threadRows[row.ThreadID].push_back(row);
        } else {
            if (!windowRows.empty()) {
                EXPECT_EQ(row.ThreadID, windowRows.front().ThreadID) << row.Message;
            }
            windowRows.push_back(row);
        }
    }
    for (SampleRow& row : windowRows) {
        row.ThreadID = 0;
    }
    ASSERT_EQ(windowRows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(windowRows[i], expected[i]) << "row " << i << " of the window thread";
    }

    EXPECT_EQ(threadRows.size(), 4 * fives);
    static const char* const cycle[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    static const std::regex message(R"(^log message (.+) ThreadID: (\d+)$)");
    for (const auto& [threadID, rows] : threadRows) {
        ASSERT_EQ(rows.size(), 800u) << "thread " << threadID;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].Level, cycle[i % 4]) << "thread " << threadID << " row " << i;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(rows[i].Message, m, message)) << rows[i].Message;
            ASSERT_EQ(m[2].str(), std::to_string(threadID));
        }
    }
}

} // namespace quillon::test

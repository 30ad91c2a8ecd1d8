// Output faults under a running writer: a full disk, a logs folder that goes away or stops
// taking files, rotations that a foreign or a vanished file breaks. Each test checks what the
// files hold afterwards: every line a whole row, none twice, in order, and only the rows that
// the fault itself cost are missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FaultSupport.h"
#include "quillon/runtime/Encoding.h"
#include "support/ScratchUser.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using platform::TEncoding;
using test::Eventually;
using test::FastSleep;
using test::LoggedRows;
using test::LogUntil;
using test::MissingRows;
using test::QuickRestartFileAppender;
using test::ReadLines;
using test::TempFolder;
using test::WriteBytes;

namespace fs = std::filesystem;

/// 100-character rows: with a 1 KB limit the eleventh row of a file (3 bytes of preamble and
/// 11 rows of 102 bytes) carries it past the limit.
std::string Row(int aNumber) {
    std::string row = "row " + std::to_string(aNumber) + " ";
    row.resize(100, '.');
    return row;
}
constexpr int cRowsPerFile = 11;

class OutputFault : public testing::Test {
protected:
    std::shared_ptr<QuickRestartFileAppender>
    MakeAppender(const TEncoding* aEncoding = &TEncoding::UTF8(), int aMaxKB = 10000,
                 const std::string& aNameLayout = "%2:s.log") {
        return std::make_shared<QuickRestartFileAppender>(
            10, aMaxKB, fFolder, TFileAppenderOptions{}, aNameLayout, "%3:s", aEncoding);
    }
    std::string File(const std::string& aName) const { return fFolder + "/" + aName; }
    /// Waits until the file's last line is aLine.
    bool Arrived(const std::string& aName, const std::string& aLine) const {
        return Eventually([&] {
            const std::vector<std::string> lines = ReadLines(File(aName));
            return !lines.empty() && lines.back() == aLine;
        });
    }

    /// Logs four files' worth of rows of tag T through a writer of its own and waits, before
    /// the release, until the last one is in "T 0.log": a failing appender's queue goes with
    /// the release, so it must catch up first.
    bool LogFourFilesOfRows(std::shared_ptr<ILogAppender> aAppender, LoggedRows& aRows) const {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({std::move(aAppender)});
        for (int n = 0; n < 4 * cRowsPerFile; ++n) {
            aRows.Info(*log, "T", Row(n));
        }
        return Arrived("T 0.log", Row(4 * cRowsPerFile - 1));
    }

    TempFolder fTemp;
    FastSleep fSleep;
    std::string fFolder = fTemp / "logs";
};

// ---------------------------------------------------------------------------------------
// A full disk

struct DiskFullCase {
    const char* Name;
    const char* CodeSet; ///< UTF-8 fails on the preamble when opening, Latin-1 on the row
};

void PrintTo(const DiskFullCase& aCase, std::ostream* aStream) {
    *aStream << aCase.Name;
}

class DiskFull : public OutputFault, public testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFull, OnlyTheRowsWhoseWriteFailedAreLostAndRowsArriveOnceTheFileIsNormal) {
    const std::unique_ptr<TEncoding> encoding = TEncoding::ForCodeSet(GetParam().CodeSet);
    fs::create_directories(fFolder);
    test::FileSizeLimit full(0); // no file of this process can grow
    auto appender = MakeAppender(encoding.get());
    LoggedRows rows;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        // While the disk is full the appender fails, pauses, restarts and fails again; the
        // callers are never held up.
        ASSERT_TRUE(LogUntil(*log, rows, {"T"}, "full", [&] {
            return appender->FailedWrites() >= 3 && appender->Restarts() >= 2;
        }));
        full.Lift(); // room again
        for (int n = 0; n < 100; ++n) {
            rows.Info(*log, "T", "after " + std::to_string(n));
        }
        ASSERT_TRUE(Arrived("T.log", "after 99"));
    }
    EXPECT_GE(appender->FailedWrites(), 3u);
    EXPECT_EQ(MissingRows(rows.Of("T"), ReadLines(File("T.log"))), appender->FailedMessages())
        << "a row waiting in the queue survives the outage; only a failed write loses one";
}

INSTANTIATE_TEST_SUITE_P(Encodings, DiskFull,
                         testing::Values(DiskFullCase{"Utf8", "UTF-8"},
                                         DiskFullCase{"Latin1", "ISO-8859-1"}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(OutputFault, AFullFileInMixedBatchesCostsOnlyItsFailedRowsAndTheOtherFileGetsEachRowOnce) {
    // B's file is full, A's has room: each batch is written file by file, A's first, so a
    // failed write of B comes after A's rows behind it were written. The worker hands those
    // back after its restart; none may reach A's file twice.
    fs::create_directories(fFolder);
    WriteBytes(File("B.log"), std::string(64 * 1024 - 2, 'x') + "\r\n");
    auto appender = MakeAppender();
    LoggedRows rows;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        rows.Info(*log, "A", "open A");
        rows.Info(*log, "B", "open B");
        ASSERT_TRUE(Arrived("B.log", "open B"));
        test::FileSizeLimit full(fs::file_size(File("B.log")));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int n = 0; appender->FailedWrites() < 3 || appender->Restarts() < 2; ++n) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            for (int k = 0; k < 16; ++k) { // a burst: the worker takes it in mixed batches
                rows.Info(*log, k % 2 == 0 ? "A" : "B", "full " + std::to_string(n * 16 + k));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        full.Lift();
        for (int n = 0; n < 100; ++n) {
            rows.Info(*log, n % 2 == 0 ? "A" : "B", "after " + std::to_string(n));
        }
        ASSERT_TRUE(Arrived("B.log", "after 99"));
        ASSERT_TRUE(Arrived("A.log", "after 98"));
    }
    EXPECT_EQ(MissingRows(rows.Of("A"), ReadLines(File("A.log"))), std::vector<std::string>{})
        << "every row of A once, in order";
    std::vector<std::string> linesOfB = ReadLines(File("B.log"));
    linesOfB.erase(linesOfB.begin()); // the filling
    EXPECT_EQ(MissingRows(rows.Of("B"), linesOfB), appender->FailedMessages())
        << "only the rows of B whose write failed are lost";
}

// ---------------------------------------------------------------------------------------
// The logs folder goes away or stops taking new files, and comes back

struct FolderFaultCase {
    const char* Name;
    void (*Break)(const std::string& aFolder);
    void (*Restore)(const std::string& aFolder);
    bool OpenFileKeepsWorking; ///< the file already open stays writable throughout
    bool NeedsNonRoot;         ///< permissions do not stop root: run as the scratch user
};

const FolderFaultCase cFolderFaults[] = {
    {"Removed", [](const std::string& aFolder) { fs::remove_all(aFolder); },
     [](const std::string&) {}, // the appender's restart creates it again
     false, false},
    {"ReplacedByAFile",
     [](const std::string& aFolder) {
         fs::remove_all(aFolder);
         WriteBytes(aFolder, "a file where the folder was");
     },
     [](const std::string& aFolder) { fs::remove(aFolder); }, false, false},
    {"ReadOnly",
     [](const std::string& aFolder) {
         fs::permissions(aFolder, fs::perms::owner_read | fs::perms::owner_exec);
     },
     [](const std::string& aFolder) { fs::permissions(aFolder, fs::perms::owner_all); }, true,
     true},
    // No search permission: no name in it leads anywhere, the open file stays writable.
    {"WithoutSearchPermission",
     [](const std::string& aFolder) {
         fs::permissions(aFolder, fs::perms::owner_read | fs::perms::owner_write);
     },
     [](const std::string& aFolder) { fs::permissions(aFolder, fs::perms::owner_all); }, true,
     true},
    // A folder path that leads where nobody, root included, can create a file; the files
    // already open stay where they were.
    {"LeadsWhereNoFileCanBeCreated",
     [](const std::string& aFolder) {
         fs::rename(aFolder, aFolder + ".away");
         fs::create_directory_symlink("/proc/self", aFolder);
     },
     [](const std::string& aFolder) {
         // One atomic swap: between a removal and a rename the appender's restart could
         // create the folder anew and the rename would then fail.
         const std::string away = aFolder + ".away";
         if (::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, aFolder.c_str(), RENAME_EXCHANGE) != 0) {
             throw std::system_error(errno, std::generic_category(), "renameat2 " + away);
         }
         fs::remove(away); // the link, now
     },
     true, false},
};

void PrintTo(const FolderFaultCase& aCase, std::ostream* aStream) {
    *aStream << aCase.Name;
}

class FolderFault : public OutputFault, public testing::WithParamInterface<FolderFaultCase> {};

TEST_P(FolderFault, RowsArriveAgainOnceTheFolderIsBackAndOnlyTheFaultsRowsAreMissing) {
    const FolderFaultCase& fault = GetParam();
    if (fault.NeedsNonRoot && test::RanAsScratchUser()) {
        return;
    }
    auto appender = MakeAppender();
    LoggedRows rows;
    std::size_t atBreak = 0; // rows logged before the fault
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        for (int n = 0; n < 10; ++n) {
            rows.Info(*log, "T", "before " + std::to_string(n));
        }
        ASSERT_TRUE(Arrived("T.log", "before 9"));

        atBreak = rows.All().size();
        fault.Break(fFolder);
        // Tag N's first row needs a new file in the folder.
        ASSERT_TRUE(LogUntil(*log, rows, {"T", "N"}, "during", [&] {
            return appender->FailedWrites() >= 1 &&
                   (appender->RestartAttempts() >= 3 || appender->Restarts() >= 1);
        }));
        fault.Restore(fFolder);

        for (int n = 0; n < 100; ++n) {
            rows.Info(*log, n % 2 == 0 ? "T" : "N", "after " + std::to_string(n));
        }
        ASSERT_TRUE(Arrived("T.log", "after 98"));
        ASSERT_TRUE(Arrived("N.log", "after 99"));
    }

    // The rows written before the fault went with a file that the fault deleted. After it, a
    // row can be missing only when its own write failed: a write into a deleted file is found
    // out right after it (the file is checked after every write) and counts as failed.
    const std::vector<std::string> failed = appender->FailedMessages();
    ASSERT_FALSE(failed.empty());
    const auto& all = rows.All();
    const auto breakAt = all.begin() + static_cast<std::ptrdiff_t>(atBreak);
    for (const std::string tag : {"T", "N"}) {
        SCOPED_TRACE(tag);
        for (const std::string& row : MissingRows(rows.Of(tag), ReadLines(File(tag + ".log")))) {
            ASSERT_FALSE(row.starts_with("unexpected: ")) << row;
            const bool writtenBefore = std::find(all.begin(), breakAt, row) != breakAt;
            const bool itFailed = std::find(failed.begin(), failed.end(), row) != failed.end();
            EXPECT_TRUE(itFailed || (writtenBefore && !fault.OpenFileKeepsWorking)) << row;
        }
    }
    EXPECT_GE(appender->Restarts(), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, FolderFault, testing::ValuesIn(cFolderFaults),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// A tag's file that the process may not open: only that tag's rows are lost, the other tags'
// arrive, and its rows arrive again once the file may be opened.
TEST_F(OutputFault, AFileTheProcessMayNotOpenCostsOnlyItsTagsRows) {
    if (test::RanAsScratchUser()) {
        return;
    }
    fs::create_directories(fFolder);
    WriteBytes(File("U.log"), "");
    fs::permissions(File("U.log"), fs::perms::none);
    auto appender = MakeAppender();
    LoggedRows rows;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        for (int n = 0; n < 20; ++n) {
            rows.Info(*log, n % 2 == 0 ? "T" : "U", "during " + std::to_string(n));
        }
        ASSERT_TRUE(Arrived("T.log", "during 18"));
        ASSERT_TRUE(Eventually([&] { return appender->FailedWrites() >= 1; }));
        fs::permissions(File("U.log"), fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_TRUE(LogUntil(*log, rows, {"T", "U"}, "after", [&] {
            const std::vector<std::string> lines = ReadLines(File("U.log"));
            return !lines.empty() && lines.back().starts_with("after");
        }));
    }
    EXPECT_EQ(MissingRows(rows.Of("T"), ReadLines(File("T.log"))), std::vector<std::string>{});
    const std::vector<std::string> failed = appender->FailedMessages();
    for (const std::string& row : MissingRows(rows.Of("U"), ReadLines(File("U.log")))) {
        EXPECT_NE(std::find(failed.begin(), failed.end(), row), failed.end()) << row;
    }
}

// ---------------------------------------------------------------------------------------
// Rotation faults

/// The appender of the rotation faults: 10 backups, 1 KB files "T <n>.log".
std::shared_ptr<test::RaceAtFirstRotation<QuickRestartFileAppender>>
RacedAppender(const std::string& aFolder, std::function<void()> aForeignAction) {
    return std::make_shared<test::RaceAtFirstRotation<QuickRestartFileAppender>>(
        std::move(aForeignAction), 10, 1, aFolder, TFileAppenderOptions{}, "%2:s %1:d.log", "%3:s",
        &TEncoding::UTF8());
}

/// The rows of files "T <n>.log", oldest first, and how many files there are.
std::vector<std::string> RowsOldestFirst(const std::string& aFolder, int& aFiles) {
    int last = -1;
    while (fs::exists(aFolder + "/T " + std::to_string(last + 1) + ".log")) {
        ++last;
    }
    aFiles = last + 1;
    std::vector<std::string> rows;
    for (int n = last; n >= 0; --n) {
        for (const std::string& line : ReadLines(aFolder + "/T " + std::to_string(n) + ".log")) {
            if (!test::IsMarkerLine(line)) {
                rows.push_back(line);
            }
        }
    }
    return rows;
}

TEST_F(OutputFault, AForeignFileTakingTheFirstBackupNameFailsOneRotationAndLosesNothing) {
    const std::string backup1 = File("T 1.log");
    // Another program creates backup 1 right before the current file is moved there.
    auto appender = RacedAppender(fFolder, [backup1] { WriteBytes(backup1, "foreign\r\n"); });
    LoggedRows rows;
    ASSERT_TRUE(LogFourFilesOfRows(appender, rows));
    // The rotation fails, the rows go on into the current file, and once the retry passes
    // the foreign file moves up with the backups, intact.
    EXPECT_TRUE(appender->FailedMessages().empty()) << "a rotation never costs a row";
    EXPECT_EQ(appender->Reports().size(), 1u) << testing::PrintToString(appender->Reports());
    int files = 0;
    std::vector<std::string> found = RowsOldestFirst(fFolder, files);
    const auto foreign = std::find(found.begin(), found.end(), "foreign");
    ASSERT_NE(foreign, found.end()) << "the foreign file was kept";
    found.erase(foreign);
    EXPECT_EQ(found, rows.Of("T"));
}

TEST_F(OutputFault, ACurrentFileThatVanishesBeforeItsRotationCostsOnlyItsOwnRows) {
    const std::string current = File("T 0.log");
    auto appender = RacedAppender(fFolder, [current] { fs::remove(current); });
    LoggedRows rows;
    ASSERT_TRUE(LogFourFilesOfRows(appender, rows));
    EXPECT_TRUE(appender->FailedMessages().empty()) << "the file is opened anew at once";
    EXPECT_EQ(appender->Reports().size(), 1u) << testing::PrintToString(appender->Reports());
    int files = 0;
    const std::vector<std::string> found = RowsOldestFirst(fFolder, files);
    const std::vector<std::string>& logged = rows.Of("T");
    EXPECT_EQ(found, std::vector<std::string>(logged.begin() + cRowsPerFile, logged.end()))
        << "the rows of the vanished file are gone, every later row is there";
    // The file opened after the failure is a plain new file: no START marker.
    const std::vector<std::string> oldest =
        ReadLines(File("T " + std::to_string(files - 1) + ".log"));
    ASSERT_FALSE(oldest.empty());
    EXPECT_EQ(oldest.front(), Row(cRowsPerFile));
}

} // namespace
} // namespace quillon

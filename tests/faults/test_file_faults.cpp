// Faults of log files under running writers, on the real clock: writers of one file name in
// one process and in child processes, names that lead out of the folder or to something that
// is no file, a process short of descriptors, a writer killed in the middle of a row. Each
// test checks what the files hold afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <vector>

#include "FileFaultChild.h"
#include "quillon/runtime/Encoding.h"
#include "support/TestSupport.h"
#ifdef _WIN32
#include <windows.h> // after the library's headers, whose names its macros would take

#include "support/ProcessSupport.h"
#endif

namespace quillon {
namespace {

using platform::TEncoding;
#ifndef _WIN32
using test::DescriptorLimit;
#endif
using test::Eventually;
using test::LogRows;
using test::QuickRestartFileAppender;
using test::ReadLines;
using test::RotatingAppender;
using test::Row;
using test::TempFolder;
using test::WriteBytes;

namespace fs = std::filesystem;

/// What the files "T <n>.log" of a folder hold, oldest first; numbers that hold something
/// other than a file are passed by, as the rotation passes them by.
struct SharedFiles {
    std::vector<std::string> Rows; ///< every line but the markers
    int Files = 0;
    std::vector<std::string> Misframed; ///< files without their one pair of markers
};

SharedFiles ReadSharedFiles(const std::string& aFolder) {
    SharedFiles result;
    std::vector<int> numbers;
    for (int n = 0; n <= 2000; ++n) {
        if (fs::is_regular_file(fs::symlink_status(aFolder + "/T " + std::to_string(n) + ".log"))) {
            numbers.insert(numbers.begin(), n);
        }
    }
    result.Files = static_cast<int>(numbers.size());
    for (int n : numbers) {
        const std::vector<std::string> lines =
            ReadLines(aFolder + "/T " + std::to_string(n) + ".log");
        int starts = 0;
        int rotates = 0;
        for (const std::string& line : lines) {
            if (line.starts_with("#[START LOG ")) {
                ++starts;
            } else if (line.starts_with("#[ROTATE LOG ")) {
                ++rotates;
            } else {
                result.Rows.push_back(line);
            }
        }
        // Every file but the first begins with its START marker, every one but the current
        // file holds one ROTATE marker. A row of another writer may follow it: that writer
        // had not yet seen the rotation.
        const bool begun = n == numbers.front()
                               ? starts == 0
                               : starts == 1 && lines.front().starts_with("#[START LOG ");
        if (!begun || rotates != (n > 0 ? 1 : 0)) {
            std::string all;
            for (const std::string& line : lines) {
                all += line.substr(0, 40) + " | ";
            }
            result.Misframed.push_back(std::to_string(n) + ": " + std::to_string(starts) +
                                       " START, " + std::to_string(rotates) + " ROTATE: " + all);
        }
    }
    return result;
}

/// The rows of one writer, in the order found.
std::vector<std::string> RowsOf(const std::vector<std::string>& aRows, const std::string& aWriter) {
    std::vector<std::string> rows;
    std::copy_if(aRows.begin(), aRows.end(), std::back_inserter(rows),
                 [&](const std::string& aRow) { return aRow.starts_with(aWriter + " "); });
    return rows;
}

std::vector<std::string> Expected(const std::string& aWriter, int aCount) {
    std::vector<std::string> rows;
    for (int n = 0; n < aCount; ++n) {
        rows.push_back(Row(aWriter, n));
    }
    return rows;
}

void ExpectEveryRowOnceAndOnePairOfMarkersPerRotation(const std::string& aFolder,
                                                      const std::vector<std::string>& aWriters,
                                                      int aCount) {
    const SharedFiles found = ReadSharedFiles(aFolder);
    EXPECT_GT(found.Files, aCount / 10) << "expected many rotations";
    EXPECT_TRUE(found.Misframed.empty()) << testing::PrintToString(found.Misframed);
    EXPECT_EQ(found.Rows.size(), aWriters.size() * static_cast<std::size_t>(aCount));
    for (const std::string& writer : aWriters) {
        EXPECT_TRUE(RowsOf(found.Rows, writer) == Expected(writer, aCount))
            << writer << ": a row lost, doubled or out of order";
    }
}

// ---------------------------------------------------------------------------------------
// Writers of one file name

TEST(SharedFile, TwoWritersInOneProcessRotateItOnceEachAndLoseNothing) {
    TempFolder temp;
    const std::string folder = temp / "logs";
    constexpr int cRows = 600;
    std::vector<std::string> reportsA;
    std::vector<std::string> reportsB;
    std::thread a([&] { LogRows(folder, "A", cRows, &reportsA); });
    std::thread b([&] { LogRows(folder, "B", cRows, &reportsB); });
    a.join();
    b.join();
    EXPECT_TRUE(reportsA.empty()) << testing::PrintToString(reportsA);
    EXPECT_TRUE(reportsB.empty()) << testing::PrintToString(reportsB);
    ExpectEveryRowOnceAndOnePairOfMarkersPerRotation(folder, {"A", "B"}, cRows);
}

// ---------------------------------------------------------------------------------------
// Writers in child processes

#ifndef _WIN32
/// A pipe whose closing lets every child that waits on it go at once.
class StartGate {
public:
    StartGate() {
        if (::pipe(fEnds) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    ~StartGate() {
        Open();
        ::close(fEnds[0]);
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    /// In a child: waits until the parent opens the gate.
    void Pass() {
        Open(); // the child's copy of the write end would keep the gate shut
        char byte;
        while (::read(fEnds[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    void Open() {
        if (fEnds[1] >= 0) {
            ::close(fEnds[1]);
            fEnds[1] = -1;
        }
    }

private:
    int fEnds[2];
};

/// A child process that runs aBody once a start gate opens, then ends: exit code 0 when
/// aBody returned, 1 when it raised.
class Child {
public:
    Child(StartGate& aGate, std::function<void()> aBody) : fPid(::fork()) {
        if (fPid == 0) {
            aGate.Pass();
            int code = 0;
            try {
                aBody();
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
    }
    ~Child() {
        if (fPid > 0 && !fDone) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const noexcept { return fPid; }
    /// Its exit code, or -1 when it has not ended within aLimit (it is killed then).
    int Wait(std::chrono::seconds aLimit) {
        const auto deadline = std::chrono::steady_clock::now() + aLimit;
        int status = 0;
        while (::waitpid(fPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return -1; // the destructor kills it
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fDone = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t fPid;
    bool fDone = false;
};
#else
/// A named event whose setting lets every child that waits on it go at once.
class StartGate {
public:
    StartGate()
        : fName("quillon-file-faults-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(sCount.fetch_add(1))),
          fEvent(::CreateEventA(nullptr, TRUE, FALSE, fName.c_str())) {
        if (fEvent == nullptr) {
            throw std::runtime_error("CreateEvent failed");
        }
    }
    ~StartGate() {
        Open();
        ::CloseHandle(fEvent);
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    const std::string& Name() const noexcept { return fName; }
    void Open() { ::SetEvent(fEvent); }

private:
    static inline std::atomic<unsigned> sCount{0};
    std::string fName;
    HANDLE fEvent;
};
#endif

/// A child process that does what aArgs tell test::RunFileFaultChild once its start gate
/// opens: forked on POSIX, the program file_fault_child on Windows. Its exit code is 0 when
/// that returned, 1 when it raised; the destructor kills it if it still runs.
class WriterProcess {
public:
#ifndef _WIN32
    WriterProcess(StartGate& aGate, std::vector<std::string> aArgs)
        : fChild(aGate, [aArgs = std::move(aArgs)] { test::RunFileFaultChild(aArgs); }) {}
    bool Started() const noexcept {
        return fChild.Pid() > 0;
    }
    /// Its exit code, or -1 when it has not ended within aLimit.
    int Wait(std::chrono::seconds aLimit) {
        return fChild.Wait(aLimit);
    }
    void Kill() {
        ::kill(fChild.Pid(), SIGKILL);
        fChild.Wait(std::chrono::seconds(10));
    }

private:
    Child fChild;
#else
    WriterProcess(StartGate& aGate, const std::vector<std::string>& aArgs)
        : fChild(Command(aGate, aArgs), {}) {}
    bool Started() const noexcept {
        return true;
    } // ChildProcess raises otherwise
    /// Its exit code, or -1 when it has not ended within aLimit.
    int Wait(std::chrono::seconds aLimit) {
        const std::optional<DWORD> code = fChild.Wait(aLimit);
        return code ? static_cast<int>(*code) : -1;
    }
    void Kill() {
        fChild.Kill();
    } // TerminateProcess, then waits for the end

private:
    static std::vector<std::string> Command(const StartGate& aGate,
                                            const std::vector<std::string>& aArgs) {
        std::vector<std::string> command{QUILLON_FILE_FAULT_CHILD, aGate.Name()};
        command.insert(command.end(), aArgs.begin(), aArgs.end());
        return command;
    }
    test::ChildProcess fChild;
#endif
};

TEST(SharedFile, TwoProcessesRotateItOnceEachAndLoseNothing) {
    TempFolder temp;
    const std::string folder = temp / "logs";
    constexpr int cRows = 600;
    StartGate gate;
    // Both start on an empty folder at the same moment: the new file gets one preamble.
    WriterProcess a(gate, {"rows", folder, "A", std::to_string(cRows), "1"});
    WriterProcess b(gate, {"rows", folder, "B", std::to_string(cRows), "1"});
    ASSERT_TRUE(a.Started());
    ASSERT_TRUE(b.Started());
    gate.Open();
    EXPECT_EQ(a.Wait(std::chrono::seconds(30)), 0) << "child A failed, reported or hung";
    EXPECT_EQ(b.Wait(std::chrono::seconds(30)), 0) << "child B failed, reported or hung";
    ExpectEveryRowOnceAndOnePairOfMarkersPerRotation(folder, {"A", "B"}, cRows);
}

// ---------------------------------------------------------------------------------------
// Two processes at the rotations of one file take turns

/// The writers' turns in the rows of files "T <n>.log": how many rows each stretch of one
/// writer holds, in the order found, the first and last stretch left out (one writer may
/// start or end before the other).
std::vector<std::pair<std::string, int>> InnerTurns(const std::vector<std::string>& aRows) {
    std::vector<std::pair<std::string, int>> turns;
    for (const std::string& row : aRows) {
        const std::string writer = row.substr(0, row.find(' '));
        if (turns.empty() || turns.back().first != writer) {
            turns.emplace_back(writer, 0);
        }
        ++turns.back().second;
    }
    if (turns.size() >= 2) {
        turns.erase(turns.begin());
        turns.pop_back();
    }
    return turns;
}

TEST(SharedFile, TwoProcessesRotatingOneFileTakeTurnsInShortStretchesAndLoseNothing) {
    // Both hand all their rows over at once, so that each always has rows waiting: a writer
    // that waits at a rotation while the other writes shows as one long stretch of the
    // other's rows. Rotations come back to back (2 KB files), each longer than the last (up
    // to 200 backups move), as when the lock was free only for moments.
    TempFolder temp;
    const std::string folder = temp / "logs";
#ifdef _WIN32
    // Moves are slower under Wine: 100 rotations of up to 100 backups keep a batch of rows
    // within the worker's 10 s of progress that a release waits for. Waiters poll there, in
    // turns: one file of rows goes by (200 to 300 rows when the lock had no queue).
    constexpr int cRows = 1000;
    constexpr int cLongestTurn = 100;
#else
    constexpr int cRows = 2000;
    constexpr int cLongestTurn = 400;
#endif
    StartGate gate;
    WriterProcess a(gate, {"rows", folder, "A", std::to_string(cRows), "2"});
    WriterProcess b(gate, {"rows", folder, "B", std::to_string(cRows), "2"});
    ASSERT_TRUE(a.Started());
    ASSERT_TRUE(b.Started());
    gate.Open();
    EXPECT_EQ(a.Wait(std::chrono::seconds(30)), 0) << "child A failed, reported or hung";
    EXPECT_EQ(b.Wait(std::chrono::seconds(30)), 0) << "child B failed, reported or hung";
    const SharedFiles found = ReadSharedFiles(folder);
    EXPECT_GT(found.Files, cRows / 20) << "expected many rotations";
    EXPECT_TRUE(found.Misframed.empty()) << testing::PrintToString(found.Misframed);
    for (const std::string writer : {"A", "B"}) {
        EXPECT_TRUE(RowsOf(found.Rows, writer) == Expected(writer, cRows))
            << writer << ": a row lost, doubled or out of order";
    }
    // A file takes 20 rows: a writer waiting for one rotation of the other sees a file or two
    // of the other's rows go by, never a whole burst (1,641 rows when the lock went to
    // whoever asked at the right moment).
    const auto turns = InnerTurns(found.Rows);
    const auto longest = std::max_element(turns.begin(), turns.end(),
                                          [](auto& x, auto& y) { return x.second < y.second; });
    ASSERT_NE(longest, turns.end());
    EXPECT_LE(longest->second, cLongestTurn) << longest->first << " wrote alone for that many rows";
}

#ifndef _WIN32 // deletions (Wine keeps a deleted name while it is open), logrotate
// ---------------------------------------------------------------------------------------
// The current file deleted or moved by another program while rows flow

TEST(DeletedFile, ABurstAfterTheDeletionWithNoLaterRowLandsWholeInANewFile) {
    TempFolder temp;
    const std::string folder = temp / "logs";
    auto appender = std::make_shared<QuickRestartFileAppender>(
        10, 100000, folder, TFileAppenderOptions{}, "%2:s.log", "%3:s", &TEncoding::UTF8());
    std::vector<std::string> burst;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        log->Info("before", "T");
        ASSERT_TRUE(Eventually([&] { return ReadLines(folder + "/T.log").size() == 1; }));
        fs::remove(folder + "/T.log");
        for (int n = 0; n < 200; ++n) {
            burst.push_back("burst " + std::to_string(n));
            log->Info(burst.back(), "T");
        }
    } // released at once: no later row comes to find the deletion
    EXPECT_EQ(ReadLines(folder + "/T.log"), burst);
    EXPECT_TRUE(appender->FailedMessages().empty()) << "no row failed, the appender never paused";
    EXPECT_EQ(appender->RestartAttempts(), 0);
}

struct LogrotateCase {
    const char* Name;
    const char* Mode; ///< the directive: "create" or "copytruncate"
};

class ExternalRotation : public testing::TestWithParam<LogrotateCase> {};

/// The rows "<writer> <n>" of a file, whole; every other line counts in aOther.
void CollectRows(const std::string& aPath, std::map<std::string, int>& aSeen, int& aOther) {
    for (const std::string& line : ReadLines(aPath)) {
        if (line.size() == 100 && line.find("<no line end>") == std::string::npos) {
            ++aSeen[line.substr(0, line.find(' ', 3))];
        } else {
            ++aOther;
        }
    }
}

TEST_P(ExternalRotation, LogrotateWhileFourThreadsLogLosesNoRowThatTheLibraryCouldKeep) {
    // /usr/sbin is not on every user's PATH.
    const std::string logrotate =
        fs::exists("/usr/sbin/logrotate") ? "/usr/sbin/logrotate" : "logrotate";
    if (std::system(("command -v " + logrotate + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "logrotate is not installed (scripts/install.sh installs it)";
    }
    const LogrotateCase& mode = GetParam();
    TempFolder temp;
    const std::string folder = temp / "logs";
    const std::string archive = temp / "archive";
    fs::create_directories(folder);
    fs::create_directories(archive);
    // logrotate refuses a folder that group or others may write to.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string file = folder + "/T.log";
    const std::string config = temp / "logrotate.conf";
    WriteBytes(config, "\"" + file + "\" {\n    rotate 1\n    " + mode.Mode +
                           "\n    missingok\n    nocompress\n}\n");
    const std::string command =
        logrotate + " -f -s '" + (temp / "state") + "' '" + config + "' 2>&1";
    auto appender = std::make_shared<QuickRestartFileAppender>(
        10, 1000000, folder, TFileAppenderOptions{}, "%2:s.log", "%3:s", &TEncoding::UTF8());
    std::atomic<bool> stop{false};
    std::vector<int> logged(4, 0);
    int rotations = 0;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const std::string writer = "w" + std::to_string(t);
                for (int n = 0; !stop.load(); ++n) {
                    log->Info(Row(writer, n), "T");
                    logged[static_cast<std::size_t>(t)] = n + 1;
                    if (n % 20 == 19) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
        // logrotate's "rotate 1" deletes the backup of the rotation before: a copy of it,
        // taken right before, shows what it held. The library has left it by then (it looks
        // at the name once a second; the rotations are 2 s apart).
        for (int k = 0; k < 3; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(k == 0 ? 500 : 2000));
            if (fs::exists(file + ".1")) {
                fs::copy_file(file + ".1", archive + "/" + std::to_string(k));
            }
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            ++rotations;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    std::map<std::string, int> seen;
    int other = 0;
    for (const auto& entry : fs::directory_iterator(archive)) {
        CollectRows(entry.path().string(), seen, other);
    }
    CollectRows(file + ".1", seen, other);
    CollectRows(file, seen, other);
    int total = 0;
    int missing = 0;
    int doubled = 0;
    for (int t = 0; t < 4; ++t) {
        const std::string writer = "w" + std::to_string(t);
        for (int n = 0; n < logged[static_cast<std::size_t>(t)]; ++n) {
            const auto found = seen.find(writer + " " + std::to_string(n));
            missing += found == seen.end() ? 1 : 0;
            doubled += found != seen.end() && found->second > 1 ? 1 : 0;
        }
        total += logged[static_cast<std::size_t>(t)];
    }
    EXPECT_TRUE(appender->FailedMessages().empty());
    EXPECT_EQ(doubled, 0);
    EXPECT_GT(total, 10000) << "too few rows to show anything";
    if (std::string_view(mode.Mode) == "create") {
        EXPECT_EQ(missing, 0) << "of " << total;
        EXPECT_EQ(other, 0) << "cut or foreign lines";
    } else {
        // logrotate copies the file, then truncates it: what the program wrote in between is
        // gone, as its manual says, and the copy may end in a row cut short. The library can
        // do nothing about either; the loss stays within what a few milliseconds per
        // rotation take (longer on a loaded machine, where the copy is slower).
        EXPECT_LE(missing, total / 20) << "of " << total;
        EXPECT_LE(other, rotations) << "cut lines";
    }
}

INSTANTIATE_TEST_SUITE_P(Logrotate, ExternalRotation,
                         testing::Values(LogrotateCase{"Create", "create"},
                                         LogrotateCase{"CopyTruncate", "copytruncate"}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
#endif

/// The lock of a folder's log files taken by another program, exclusively: flock on the
/// folder on POSIX; on Windows, LockFileEx on the far byte of the folder's lock file.
class ForeignFolderLock {
public:
    explicit ForeignFolderLock(const std::string& aFolder) {
#ifdef _WIN32
        fHandle = ::CreateFileA((aFolder + "\\.quillon-folder-lock").c_str(),
                                GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
        OVERLAPPED at{};
        at.OffsetHigh = 0x40000000;
        fHeld = fHandle != INVALID_HANDLE_VALUE &&
                ::LockFileEx(fHandle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                             &at) != 0;
#else
        fHandle = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fHeld = fHandle >= 0 && ::flock(fHandle, LOCK_EX) == 0;
#endif
    }
    ~ForeignFolderLock() {
#ifdef _WIN32
        if (fHandle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(fHandle); // lets go of the lock
        }
#else
        if (fHandle >= 0) {
            ::close(fHandle);
        }
#endif
    }
    ForeignFolderLock(const ForeignFolderLock&) = delete;
    ForeignFolderLock& operator=(const ForeignFolderLock&) = delete;
    bool Held() const noexcept {
        return fHeld;
    }

private:
#ifdef _WIN32
    HANDLE fHandle = INVALID_HANDLE_VALUE;
#else
    int fHandle = -1;
#endif
    bool fHeld = false;
};

TEST(SharedFile, AFolderLockedByAnotherProgramPutsOffARotationOnceAndLosesNoRow) {
    TempFolder temp;
    const std::string folder = temp / "logs";
    auto appender = RotatingAppender(folder);
    std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
    log->Info(Row("A", 0), "T");
    ASSERT_TRUE(Eventually([&] { return ReadLines(folder + "/T 0.log").size() == 1; }));
    // Another program holds the folder's lock: the rotation waits for it 5 s, is reported,
    // and the rows go on into the current file.
    auto other = std::make_unique<ForeignFolderLock>(folder);
    ASSERT_TRUE(other->Held());
    int n = 1;
    for (; n < 30; ++n) {
        log->Info(Row("A", n), "T");
    }
    const bool reported = Eventually([&] { return !appender->Reports().empty(); });
    other.reset();
    ASSERT_TRUE(reported);
    // The rotation is tried again after 1 s and passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (; n < 60; ++n) {
        log->Info(Row("A", n), "T");
    }
    log.reset();
    EXPECT_EQ(appender->Reports().size(), 1u) << testing::PrintToString(appender->Reports());
    EXPECT_NE(appender->Reports().front().find("another writer keeps its folder locked"),
              std::string::npos);
    EXPECT_TRUE(appender->FailedMessages().empty());
    const SharedFiles found = ReadSharedFiles(folder);
    EXPECT_GE(found.Files, 3);
    EXPECT_TRUE(found.Misframed.empty()) << testing::PrintToString(found.Misframed);
    EXPECT_TRUE(found.Rows == Expected("A", 60)) << "a row lost, doubled or out of order";
}

// ---------------------------------------------------------------------------------------
// Tags whose rows cannot be written, beside good rows

#ifndef _WIN32 // links, FIFOs, a descriptor limit
TEST(RejectedRows, TagsThatCannotHaveAFileCostOnlyTheirRowsAndAReleaseSoonAfterKeepsTheRest) {
    TempFolder temp;
    TempFolder elsewhere;
    const std::string folder = temp / "logs";
    fs::create_directories(folder);
    WriteBytes(elsewhere / "target", "not a log");
    fs::create_directory(folder + "/folder.log");
    fs::create_symlink(elsewhere / "target", folder + "/link.log");
    fs::create_symlink(elsewhere / "created", folder + "/dangling.log");
    ASSERT_EQ(::mkfifo((folder + "/fifo.log").c_str(), 0600), 0);
    const std::vector<std::string> badTags = {"a/b", "..", "folder", "link", "dangling", "fifo"};

    std::mutex lock;
    std::vector<std::string> rejected;
    TQuillonEventsHandler handler;
    handler.OnAppenderError = [&](const std::string&, const TLogItem& aItem,
                                  TLogErrorReason aReason, TLogErrorAction&) {
        std::lock_guard<std::mutex> guard(lock);
        rejected.push_back((aReason == TLogErrorReason::RowRejected ? "" : "not rejected: ") +
                           aItem.LogMessage());
    };
    // A plain file appender: its restart comes 5 s after a failure, so a pause would cost
    // every row still queued at the release.
    auto appender = std::make_shared<TQuillonFileAppender>(
        10, 100000, folder, TFileAppenderOptions{}, "%2:s.log", "%3:s", &TEncoding::UTF8());
    std::vector<std::string> good;
    std::vector<std::string> bad;
    const auto start = std::chrono::steady_clock::now();
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender}, &handler);
        for (int n = 0; n < 1000; ++n) {
            if (n % 100 == 0) {
                bad.push_back("bad " + std::to_string(n));
                log->Info(bad.back(), badTags[static_cast<std::size_t>(n / 100) % badTags.size()]);
            }
            good.push_back("good " + std::to_string(n));
            log->Info(good.back(), "T");
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "a FIFO held the worker";
    EXPECT_EQ(ReadLines(folder + "/T.log"), good);
    EXPECT_EQ(rejected, bad) << "each bad row reported as rejected, and only those";
    EXPECT_EQ(test::ReadBytes(elsewhere / "target"), "not a log");
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "created")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder + "/folder.log")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder + "/fifo.log")));
}

TEST(OpenFiles, TwoHundredTagsWithFiftyDescriptorsLeftLoseNoRowAndLeaveTheProgramSome) {
    // 64, the default, is more than the process has left: the files written longest ago make
    // room when an open meets the limit.
    for (const int keptOpen : {16, 64}) {
        SCOPED_TRACE(keptOpen);
        TempFolder temp;
        const std::string folder = temp / "logs";
        auto appender = std::make_shared<QuickRestartFileAppender>(
            10, 100000, folder, TFileAppenderOptions{}, "%2:s.log", "%3:s", &TEncoding::UTF8(),
            TFileAppenderSettings().KeepFilesOpenAtMost(keptOpen));
        bool ownOpenFailed = false;
        {
            std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
            auto limit = std::make_unique<DescriptorLimit>(50);
            for (int n = 0; n < 200; ++n) {
                log->Info("row of tag " + std::to_string(n), "tag" + std::to_string(n));
            }
            // The program's own files: with 16 kept open there is room left for them.
            const bool written = Eventually([&] { return fs::exists(folder + "/tag199.log"); });
            const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ownOpenFailed = own < 0;
            if (own >= 0) {
                ::close(own);
            }
            limit.reset();
            ASSERT_TRUE(written);
        }
        if (keptOpen == 16) {
            EXPECT_FALSE(ownOpenFailed) << "the appender took every descriptor left";
        }
        for (int n = 0; n < 200; ++n) {
            EXPECT_EQ(ReadLines(folder + "/tag" + std::to_string(n) + ".log"),
                      std::vector<std::string>{"row of tag " + std::to_string(n)})
                << n;
        }
        EXPECT_TRUE(appender->FailedMessages().empty())
            << testing::PrintToString(appender->FailedMessages());
    }
}

#endif

// ---------------------------------------------------------------------------------------
// A writer killed in the middle of a row

TEST(CutRow, TheNextRunStartsOnALineOfItsOwnAfterAWriterWasKilledMidRow) {
    TempFolder temp;
    const std::string file = temp / "T.log";
    const std::string& longRow = test::LongRow();
    StartGate gate;
    WriterProcess writer(gate, {"long", temp.Path()});
    ASSERT_TRUE(writer.Started());
    gate.Open();
    ASSERT_TRUE(Eventually([&] {
        std::error_code ignored;
        return fs::file_size(file, ignored) > (12u << 20) && !ignored;
    }));
    writer.Kill();

    TQuillonFileAppender appender(10, 1 << 20, temp.Path(), TFileAppenderOptions{}, "%2:s.log",
                                  "%3:s", &TEncoding::UTF8());
    appender.Setup();
    appender.WriteLog(TLogItem(TLogType::Info, "after the kill", "T"));
    appender.TearDown();
    const std::vector<std::string> lines = ReadLines(file);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "after the kill");
    // Whole rows, and at most the one the kill cut short, just before the new row.
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i] == longRow) << "line " << i << " of " << lines[i].size() << " bytes";
    }
}

#ifndef _WIN32 // acknowledgements through a pipe of the forked child
TEST(CutRow, AKillDuringAGroupWriteCutsNoAcknowledgedRowAndTheNextRunStartsOnANewLine) {
    // Rows of 20 KB through a running writer: a write of many pages that SIGKILL may cut at
    // any page. A row that Flush acknowledged had its write returned: it is whole.
    TempFolder temp;
    const std::string file = temp / "T.log";
    constexpr std::size_t cRowBytes = 20000;
    const auto row = [&](int aRun, int aNumber) {
        std::string text = "run" + std::to_string(aRun) + " " + std::to_string(aNumber) + " ";
        text.resize(cRowBytes, 'x');
        return text;
    };
    constexpr int cRuns = 5;
    std::map<std::string, bool> acknowledged; // row -> found whole
    for (int run = 0; run < cRuns; ++run) {
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        StartGate gate;
        Child writer(gate, [&] {
            ::close(acks[0]);
            auto appender = std::make_shared<TQuillonFileAppender>(
                10, 1 << 20, temp.Path(), TFileAppenderOptions{}, "%2:s.log", "%3:s",
                &TEncoding::UTF8());
            std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
            for (int n = 0;; ++n) {
                log->Info(row(run, n), "T");
                if (n % 8 == 7) {
                    log->Flush();
                    const int done = n;
                    if (::write(acks[1], &done, sizeof done) != sizeof done) {
                        ::_exit(2);
                    }
                }
            }
        });
        ::close(acks[1]);
        gate.Open();
        // Killed after a few acknowledgements, at a moment that differs from run to run.
        int last = -1;
        for (int got = 0; got < 3 + run; ++got) {
            ASSERT_EQ(::read(acks[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(700 * run));
        ::kill(writer.Pid(), SIGKILL);
        writer.Wait(std::chrono::seconds(10));
        int more;
        while (::read(acks[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more)) {
            last = more;
        }
        ::close(acks[0]);
        for (int n = 0; n <= last; ++n) {
            acknowledged[row(run, n)] = false;
        }
    }
    TQuillonFileAppender appender(10, 1 << 20, temp.Path(), TFileAppenderOptions{}, "%2:s.log",
                                  "%3:s", &TEncoding::UTF8());
    appender.Setup();
    appender.WriteLog(TLogItem(TLogType::Info, "after the kills", "T"));
    appender.TearDown();
    const std::vector<std::string> lines = ReadLines(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after the kills") << "on a line of its own";
    int cut = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto entry = acknowledged.find(lines[i]);
        if (entry != acknowledged.end()) {
            EXPECT_FALSE(entry->second) << "a row twice";
            entry->second = true;
        } else if (lines[i].size() != cRowBytes) {
            ++cut; // cut by a kill; the next run began on a new line after it
        }
    }
    EXPECT_LE(cut, cRuns) << "at most one cut row per kill";
    for (const auto& [text, found] : acknowledged) {
        EXPECT_TRUE(found) << "acknowledged row " << text.substr(0, 12) << " cut or missing";
    }
}

#endif

// ---------------------------------------------------------------------------------------
// Names that lead out of the folder

TEST(FileNames, ADriveLetterInATagStaysInsideTheLogsFolder) {
    TempFolder temp;
    fs::create_directories(temp / "cwd");
    const std::string previous = fs::current_path().string();
    fs::current_path(temp / "cwd");
    auto appender = std::make_shared<QuickRestartFileAppender>(
        10, 1000, temp / "logs", TFileAppenderOptions{}, "%2:s.log", "%3:s", &TEncoding::UTF8());
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        log->Info("not in the current directory", "C:evil");
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(temp / "cwd"));
#ifdef _WIN32
    // There a colon makes a drive (or a stream of a file): the row is refused alone.
    EXPECT_EQ(appender->FailedMessages(), std::vector<std::string>{"not in the current directory"});
    EXPECT_TRUE(!fs::exists(temp / "logs") || fs::is_empty(temp / "logs"));
#else
    EXPECT_EQ(ReadLines(temp / "logs/C:evil.log"),
              std::vector<std::string>{"not in the current directory"});
    EXPECT_TRUE(appender->FailedMessages().empty());
#endif
}

// ---------------------------------------------------------------------------------------
// Something other than a file at a backup name

#ifndef _WIN32 // a link to /dev/null
TEST(BackupNames, AFolderOrALinkAtABackupNameBlocksNoRotation) {
    TempFolder temp;
    const std::string folder = temp / "logs";
    fs::create_directories(folder + "/T 2.log");
    fs::create_symlink("/dev/null", folder + "/T 4.log");
    auto appender = RotatingAppender(folder);
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        for (int n = 0; n < 100; ++n) {
            log->Info(Row("A", n), "T");
        }
    }
    EXPECT_TRUE(appender->Reports().empty()) << testing::PrintToString(appender->Reports());
    EXPECT_TRUE(appender->FailedMessages().empty());
    // The backups pass numbers 2 and 4 by; no file grew past the limit by more than a row
    // and a marker.
    const SharedFiles found = ReadSharedFiles(folder);
    EXPECT_GE(found.Files, 9);
    EXPECT_TRUE(found.Misframed.empty()) << testing::PrintToString(found.Misframed);
    EXPECT_TRUE(found.Rows == Expected("A", 100)) << "a row lost, doubled or out of order";
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
            EXPECT_LE(fs::file_size(entry.path()), 1024u + 102u + 40u) << entry.path();
        }
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder + "/T 2.log")));
    EXPECT_TRUE(fs::is_symlink(folder + "/T 4.log"));
}
#endif

} // namespace
} // namespace quillon

// The one-line loggers: the files that factories and options produce, loggers by name, the
// default logger, levels, and the calls that report instead of raising.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "quillon/log/Log.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/testing/MemoryAppender.h"
#include "support/FileTestSupport.h"

// Options below name only what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillon {
namespace {

using test::Exists;
using test::ReadBytes;
using test::TempFolder;

/// The lines of an LF file.
std::vector<std::string> LfLines(const std::string& aPath) {
    const std::string text = ReadBytes(aPath);
    std::vector<std::string> lines;
    // A text that ends in a line feed adds no empty last line, and an empty file gives no lines.
    // "a\nb" gives "a" and "b<no line end>", so a row cut short fails any comparison with the
    // whole row.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/// The row without its time stamp: "[2027-01-05 14:07:09.045] " checked and cut off.
std::string Unstamped(const std::string& aRow) {
    // Built once, on the first call. The anchor and the blank at the end make the match cover
    // exactly the stamp, so the suffix starts at the row's own text.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    std::smatch match;
    if (!std::regex_search(aRow, match, stamp)) {
        // A row without a stamp comes back marked instead of raising, so the caller's comparison
        // fails and shows the row.
        return "<no time stamp> " + aRow;
    }
    return match.suffix();
}

/// Collects what the front end reports while it lives.
class ReportedFaults {
public:
    ReportedFaults() {
        // The handler keeps a pointer to this object, which is why copying is deleted below.
        set_fault_handler([this](const TFaultReport& aReport) {
            const std::lock_guard<std::mutex> lock(fLock);
            // Faults of other kinds are ignored, so a test can count format faults exactly.
            if (aReport.Kind == TFaultKind::Format) {
                fTexts.push_back(aReport.Text);
            }
        });
    }
    // This sets an empty handler and does not bring back an earlier one, so two of these objects
    // must not overlap in time.
    ~ReportedFaults() { set_fault_handler({}); }
    ReportedFaults(const ReportedFaults&) = delete;
    ReportedFaults& operator=(const ReportedFaults&) = delete;
    std::vector<std::string> Texts() {
        // The copy is made under the handler's lock, so a report that arrives meanwhile on another
        // thread cannot change the vector half way.
        const std::lock_guard<std::mutex> lock(fLock);
        return fTexts;
    }

private:
    std::mutex fLock;
    std::vector<std::string> fTexts;
};

TEST(Loggers, FactoriesAndOptionsGiveTheFilesTheyName) {
    TempFolder temp;
    // Padding that gives the rows a known length for the size limits below. A "rotating" row is 26
    // bytes of stamp, 18 of tag and level, 6 of "row 6 ", these 120 and the line feed: 171.
    const std::string row120(120, 'r');
    struct Case {
        std::string Name;
        TFileLoggerOptions Options; // Path relative to the temporary folder
        int Rows;
        std::vector<std::string> Files;   // files there afterwards
        std::vector<std::string> Current; // the current file's rows, unstamped
        std::string Starts;               // the current file's first bytes
    };
    // With a limit of 300, one row (171) leaves room for a second, and the file at 342 is rotated
    // before the third. Seven rows therefore fall into 0-1, 2-3, 4-5 and 6; two backups keep 4-5
    // in app.1.log and 2-3 in app.2.log.
    const std::vector<Case> cases = {
        {"basic",
         {.Path = "basic-log.txt"},
         2,
         {"basic-log.txt"},
         {"[basic] [info] row 0 " + row120, "[basic] [info] row 1 " + row120},
         "[20"},
        {"rotating",
         {.Path = "r/app.log", .MaxBytes = 300, .Backups = 2},
         7,
         {"r/app.1.log", "r/app.2.log", "r/app.log"},
         {"[rotating] [info] row 6 " + row120},
         "[20"},
        {"markers",
         {.Path = "m/app.log", .MaxBytes = 250, .Backups = 1, .Markers = true},
         3,
         {"m/app.1.log", "m/app.log"},
         {"<marker>", "[markers] [info] row 2 " + row120},
         "#[START"},
        {"bom",
         {.Path = "b.log",
          .Encoding = &platform::TEncoding::UTF8(),
          .LineEnd = platform::TLineEnd::CRLF},
         1,
         {"b.log"},
         {},
         "\xEF\xBB\xBF["},
        {"json",
         {.Path = "j.jsonl", .Format = TRowFormat::JsonLines},
         1,
         {"j.jsonl"},
         {},
         "{\"ts\":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileLoggerOptions options = c.Options;
        // The folders r and m do not exist yet: the logger has to create them.
        options.Path = temp / c.Options.Path;
        Logger log = file_logger(c.Name, options);
        for (int i = 0; i < c.Rows; ++i) {
            log.info("row {} {}", i, row120);
        }
        ASSERT_TRUE(log.flush());
        std::vector<std::string> files;
        // The walk is recursive because some cases write into subfolders; the names are made
        // relative so that they compare with the table.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.Path())) {
            if (entry.is_regular_file()) {
                files.push_back(std::filesystem::relative(entry.path(), temp.Path()).string());
            }
        }
        // Only presence is checked, since the files of the earlier cases are still in the same
        // folder. That a backup too many is gone is checked after the loop.
        for (const std::string& file : c.Files) {
            EXPECT_TRUE(std::find(files.begin(), files.end(), file) != files.end()) << file;
        }
        const std::string current = temp / c.Options.Path;
        EXPECT_TRUE(ReadBytes(current).starts_with(c.Starts)) << ReadBytes(current);
        // The cases with no rows listed write CRLF or JSON, which the LF and time stamp helpers do
        // not fit; for them the first bytes are the check.
        if (!c.Current.empty()) {
            std::vector<std::string> rows;
            for (const std::string& line : LfLines(current)) {
                // Marker lines are reduced to a fixed word; only their place among the rows is
                // compared.
                rows.push_back(line.starts_with("#[") ? "<marker>" : Unstamped(line));
            }
            EXPECT_EQ(rows, c.Current);
            EXPECT_EQ(ReadBytes(current).find('\r'), std::string::npos) << "LF only";
        }
        // A name still in use is refused by the factory, so each test gives its names back.
        drop(c.Name);
    }
    // Backups newest first: rows of 171 bytes, two to a file, the oldest two gone.
    EXPECT_EQ(Unstamped(LfLines(temp / "r/app.1.log").back()), "[rotating] [info] row 5 " + row120);
    EXPECT_EQ(Unstamped(LfLines(temp / "r/app.2.log").front()),
              "[rotating] [info] row 2 " + row120);
    EXPECT_FALSE(Exists(temp / "r/app.3.log"));
    EXPECT_TRUE(LfLines(temp / "m/app.1.log").back().starts_with("#[ROTATE LOG "));
    // The first CRLF is also the last two bytes: the file holds one row, ended once, with nothing
    // behind it.
    EXPECT_EQ(ReadBytes(temp / "b.log").find("\r\n"), ReadBytes(temp / "b.log").size() - 2);
}

TEST(Loggers, PatternsUtcAndFieldsInTextRows) {
    TempFolder temp;
    Logger plain = file_logger("fields", temp / "fields.log");
    Logger utc =
        file_logger("utc", {.Path = temp / "utc.log", .Pattern = "%z %L %n: %v", .Utc = true});
    // "%&" places the fields inside the pattern. The two loggers above do not use it, and their
    // fields follow the message after a blank.
    Logger placed = file_logger("placed", {.Path = temp / "placed.log", .Pattern = "%v (%&)"});
    for (const Logger& log : {plain, utc, placed}) {
        // The line feed in the message has to come out as a backslash and an n, so that one call
        // stays one row. The value with a blank is quoted, the number is not.
        QUILLON_INFO(log, "paid\nfake row", Field("order", 42), Field("who", "a b"));
    }
    // One flush has to cover all three loggers: the other two files are read below without a flush
    // of their own.
    ASSERT_TRUE(plain.flush());
    EXPECT_EQ(Unstamped(LfLines(temp / "fields.log").at(0)),
              R"([fields] [info] paid\nfake row order=42 who="a b")");
    EXPECT_EQ(LfLines(temp / "utc.log").at(0),
              R"(+00:00 I utc: paid\nfake row order=42 who="a b")");
    EXPECT_EQ(LfLines(temp / "placed.log").at(0), R"(paid\nfake row (order=42 who="a b"))");
    for (const char* name : {"fields", "utc", "placed"}) {
        drop(name);
    }
}

/// The permission bits of a path.
unsigned Mode(const std::string& aPath) {
    struct stat status {};
    // A path that cannot be read gives 0, which matches none of the expected modes. The mask drops
    // the file type and keeps the permission bits with the set-id and sticky bits.
    return ::stat(aPath.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0;
}

TEST(Loggers, FilesAndFoldersAreForTheOwnerAndTheGroupWhateverTheUmask) {
    TempFolder temp;
    // With a umask of 0 nothing is masked by the process, so the modes seen are those the logger
    // asked for. The local variable hides the function, hence the "::" on the calls.
    const mode_t umask = ::umask(0);
    struct Case {
        std::string Name;
        TFileLoggerOptions Options; // under the temporary folder
        unsigned File, Folder;
    };
    // A mode of 0 in the options leaves the choice to the umask: with 0 set above, that gives the
    // full 0666 and 0777.
    const std::vector<Case> cases = {
        {"modes-default", {.Path = "d/sub/app.log"}, 0640, 0750},
        {"modes-private", {.Path = "p/app.log", .FileMode = 0600, .FolderMode = 0700}, 0600, 0700},
        {"modes-umask", {.Path = "u/app.log", .FileMode = 0, .FolderMode = 0}, 0666, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileLoggerOptions options = c.Options;
        options.Path = temp / c.Options.Path;
        Logger log = file_logger(c.Name, options);
        log.info("a row");
        ASSERT_TRUE(log.flush());
        EXPECT_EQ(Mode(options.Path), c.File);
        EXPECT_EQ(Mode(std::filesystem::path(options.Path).parent_path().string()), c.Folder);
        drop(c.Name);
    }
    EXPECT_EQ(Mode(temp / "d"), 0750u) << "the folders above it too";
    ::umask(umask);
    // 0444 would let nobody write the file, so it is refused as an argument.
    EXPECT_THROW(file_logger("modes-bad", {.Path = temp / "b.log", .FileMode = 0444}),
                 platform::EArgumentException);
}

TEST(Loggers, TwoFileLoggersWriteTwoFilesAndOneOutputServesSeveral) {
    TempFolder temp;
    Logger a = file_logger("two-a", temp / "a.log");
    Logger b = file_logger("two-b", temp / "b.log");
    auto shared = file_output({.Path = temp / "shared.log"});
    Logger c = make_logger("two-c", {shared});
    // The second output is off, so the row from this logger shows only in the shared file.
    Logger d = make_logger("two-d", {shared, console_output({.Level = TLogType::Off})});
    a.info("to a");
    b.info("to b");
    c.info("from c");
    d.info("from d");
    // Flushing one logger must also have written the rows of the other three, whose files are read
    // next.
    ASSERT_TRUE(a.flush());
    EXPECT_EQ(LfLines(temp / "a.log").size(), 1u);
    EXPECT_EQ(Unstamped(LfLines(temp / "a.log")[0]), "[two-a] [info] to a");
    EXPECT_EQ(Unstamped(LfLines(temp / "b.log")[0]), "[two-b] [info] to b");
    const std::vector<std::string> rows = LfLines(temp / "shared.log");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Unstamped(rows[0]), "[two-c] [info] from c");
    EXPECT_EQ(Unstamped(rows[1]), "[two-d] [info] from d");

    EXPECT_EQ(get("two-a").tag(), "two-a");
    // An unknown name gives a logger that tests false and takes no row, not even a critical one,
    // so a caller may log through the result without checking it.
    EXPECT_FALSE(get("nobody"));
    EXPECT_TRUE(get("two-b"));
    EXPECT_FALSE(get("nobody").should_log(TLogType::Critical));
    EXPECT_EQ(get_or_make("two-made").tag(), "two-made");
    for (const char* name : {"two-a", "two-b", "two-c", "two-d", "two-made"}) {
        drop(name);
    }
    // A name made again after drop writes to its new output only.
    Logger again = file_logger("two-a", temp / "again.log");
    again.info("to again");
    ASSERT_TRUE(again.flush());
    // Still the one row from before the drop: the old file got nothing from the new logger of that
    // name.
    EXPECT_EQ(LfLines(temp / "a.log").size(), 1u);
    EXPECT_EQ(LfLines(temp / "again.log").size(), 1u);
    drop("two-a");
}

/// The threads of this process.
std::size_t ThreadCount() {
    // Linux lists one entry per thread in this folder, and the iterator leaves out "." and "..".
    // The braces stand for the end iterator.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

TEST(Loggers, LoggersByNameAddNoThreads) {
    (void)default_logger(); // its output, and the writer, exist from here on
    const std::size_t before = ThreadCount();
    std::vector<Logger> loggers;
    for (int i = 0; i < 50; ++i) {
        loggers.push_back(get_or_make("many-" + std::to_string(i)));
        loggers.back().debug("below the level");
    }
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(get_or_make("many-7").tag(), "many-7") << "the same logger again";
    for (int i = 0; i < 50; ++i) {
        drop("many-" + std::to_string(i));
    }
}

// drop: the rows logged just before it are written, and the file logger's output, which
// nobody uses any more, goes with its worker thread (made and dropped many times: no growth).
TEST(Loggers, DropWritesWhatWasLoggedAndClosesOutputsNobodyUses) {
    TempFolder temp;
    (void)default_logger();
    // Counted once the default logger exists, so that its threads are not taken for growth.
    const std::size_t before = ThreadCount();
    for (int round = 0; round < 20; ++round) {
        const std::string name = "dropped-" + std::to_string(round);
        Logger log = file_logger(name, temp / (name + ".log"));
        for (int i = 0; i < 100; ++i) {
            log.info("row {}", i);
        }
        drop(name);
        // Read with no flush in between: drop itself has to have written all 100 rows by the time
        // it returns.
        EXPECT_EQ(LfLines(temp / (name + ".log")).size(), 100u) << name;
        // The handle outlives the drop, so a call through it must do no harm and must not add a
        // row to the file.
        log.info("after the drop");
    }
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(LfLines(temp / "dropped-0.log").size(), 100u) << "nothing after the drop";
}

TEST(Loggers, LevelsPerLoggerFlushOnAndTheDefaultLogger) {
    TempFolder temp;
    Logger log = file_logger("levels", temp / "levels.log");
    EXPECT_EQ(log.level(), TLogType::Info) << "the front end's default";
    log.debug("dropped");
    log.set_level(TLogType::Trace);
    EXPECT_EQ(log.level(), TLogType::Trace);
    log.trace("a trace {}", 1);
    QUILLON_CRITICAL(log, "a critical {}", 2);
    log.set_level(TLogType::Off);
    log.critical("dropped too");
    // The level has to come back from Off first, or the warning below would be left out before
    // flush_on could act on it.
    log.set_level(TLogType::Info);
    log.flush_on(TLogType::Warning);
    log.warn("flushed at once");
    // flush_on waited for the row: it is in the file before any flush of ours.
    EXPECT_EQ(LfLines(temp / "levels.log").size(), 3u);

    // Kept so that the default can be put back; otherwise the later tests would log through a
    // logger that is dropped here.
    const Logger before = default_logger();
    set_default_logger(log);
    info("through the default logger: {}", 42);
    critical("and critical");
    set_default_logger(before);
    ASSERT_TRUE(log.flush());
    std::vector<std::string> rows;
    for (const std::string& line : LfLines(temp / "levels.log")) {
        rows.push_back(Unstamped(line));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"[levels] [trace] a trace 1",
                                              "[levels] [critical] a critical 2",
                                              "[levels] [warning] flushed at once",
                                              "[levels] [info] through the default logger: 42",
                                              "[levels] [critical] and critical"}));
    drop("levels");
}

TEST(Loggers, BadPathsPatternsAndNamesAreRefusedWithTheirReasons) {
    TempFolder temp;
    // Gives the third case an existing folder where its file should go.
    std::filesystem::create_directory(temp / "folder");
    struct Case {
        TFileLoggerOptions Options;
        std::string Reason;
    };
    const std::vector<Case> cases = {
        {{.Path = ""}, "the path is empty"},
        {{.Path = temp / "logs/"}, "names a folder"},
        {{.Path = temp / "folder"}, "a folder of that name exists"},
        {{.Path = temp / "a|b.log"}, "|"},
        {{.Path = temp / "x.log", .Backups = 0}, "Backups 0 is below 1"},
        {{.Path = temp / "x.log", .MaxBytes = -1}, "MaxBytes -1 is below 0"},
        {{.Path = temp / "x.log", .KeepDays = -2}, "-2"},
        {{.Path = temp / "x.log", .Pattern = "%Q"}, "%Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options.Path);
        try {
            file_logger("refused", c.Options);
            // Reached only if the factory returned. The failure is noted without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const platform::EArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
        }
        // Every case uses the same name, so a refused call that left its name behind would also
        // make the next cases fail for the wrong reason.
        EXPECT_FALSE(get("refused").should_log(TLogType::Critical)) << "nothing entered";
    }
    Logger made = file_logger("taken", temp / "taken.log");
    // The name alone decides: a different path does not make a second logger of that name
    // possible.
    EXPECT_THROW(file_logger("taken", temp / "other.log"), platform::EArgumentException);
    EXPECT_THROW(file_logger("a/b", temp / "slash.log"), platform::EArgumentException);
    drop("taken");
}

TEST(Loggers, ARunTimeFormatErrorWritesItsRowAndIsReportedOnce) {
    TempFolder temp;
    ReportedFaults faults;
    Logger log = file_logger("format", temp / "format.log");
    // The placeholders are named but the arguments are passed by position, so none is found.
    // fmt::runtime puts off the check of the format to the call, where the error then arises.
    const std::string text = "{method} to {endpoint}";
    for (int i = 0; i < 3; ++i) {
        log.info(fmt::runtime(text), "POST", "/orders");
    }
    log.info(fmt::runtime("{:d}"), "not a number");
    log.info("the program goes on");
    ASSERT_TRUE(log.flush());
    std::vector<std::string> rows;
    for (const std::string& line : LfLines(temp / "format.log")) {
        rows.push_back(Unstamped(line));
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], "[format] [info] {method} to {endpoint} [format error: argument not found]");
    EXPECT_EQ(rows[2], rows[0]);
    // Only the start is compared, as the reason after it is fmt's own wording.
    EXPECT_TRUE(rows[3].starts_with("[format] [info] {:d} [format error: ")) << rows[3];
    EXPECT_EQ(rows[4], "[format] [info] the program goes on");
    const std::vector<std::string> reports = faults.Texts();
    // Four calls failed, but with two formats: the three equal ones give one report and "{:d}"
    // gives the other.
    ASSERT_EQ(reports.size(), 2u) << "once per format";
    EXPECT_NE(reports[0].find("{method} to {endpoint}"), std::string::npos) << reports[0];
    drop("format");
}

/// An output that rejects the rows that say "reject".
class Rejecting : public TQuillonAppenderBase {
public:
    Rejecting() : TQuillonAppenderBase("") {}
    void WriteLog(const TLogItem& aLogItem) override {
        if (aLogItem.LogMessage() == "reject") {
            // Raised from within the write of the row; the test below expects it to surface as the
            // result of the flush, not as an exception at the caller.
            throw ELogRowRejected("rejected on purpose");
        }
    }
    void TearDown() override {}
};

/// An in-memory output that takes the rows of one tag only.
class OneTag : public testing::TMemoryAppender {
public:
    explicit OneTag(std::string aTag) : fTag(std::move(aTag)) {}
    bool TakesRow(const TLogItem& aLogItem) const noexcept override {
        // Decided by the tag alone, without raising, as the noexcept demands.
        return aLogItem.LogTag() == fTag;
    }

private:
    std::string fTag;
};

TEST(Loggers, RowsAnOutputDoesNotTakeNeverReachItsQueueAndAreNoLoss) {
    // Left out on the logger thread: no copy of B's rows is queued, none reported lost.
    auto sink = std::make_shared<OneTag>("A");
    // The handler refers to this vector and the mutex, so both are declared before the writer and
    // the loggers, which are then destroyed first.
    std::vector<TFaultReport> faults;
    std::mutex lock;
    TWriterOptions options;
    options.OnFault = [&](const TFaultReport& aReport) {
        const std::lock_guard<std::mutex> guard(lock);
        faults.push_back(aReport);
    };
    auto writer = BuildLogWriter({sink}, options);
    Logger a = MakeLogger(writer, "A");
    Logger b = MakeLogger(writer, "B");
    for (int i = 0; i < 1000; ++i) {
        b.info("not for this output {}", i);
    }
    a.info("for it");
    ASSERT_TRUE(a.flush());
    EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"for it"}));
    const std::lock_guard<std::mutex> guard(lock);
    // The text is streamed only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(faults.empty()) << faults.front().Text;
}

TEST(Loggers, FlushAfterARejectedRowReturnsFalseInsteadOfRaising) {
    Logger log = make_logger("rejecting", {std::make_shared<Rejecting>()});
    log.info("fine");
    EXPECT_TRUE(log.flush());
    log.info("reject");
    EXPECT_FALSE(log.flush());
    log.info("fine again");
    // The failure belongs to the flush that covered the rejected row; it does not stick to the
    // logger, and later rows are written as usual.
    EXPECT_TRUE(log.flush());
    drop("rejecting");
}

} // namespace
} // namespace quillon

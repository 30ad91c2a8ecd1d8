// The journald appender against a real systemd-journald, started standalone in a mount
// namespace of its own with a private /run, so that the machine's journal is never touched.
// Entries are read back with journalctl and checked field by field.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "support/ProcessSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

using Entry = std::map<std::string, std::string>;

// The first byte shows the length, and each further byte carries six bits. U+00FC is below 0x800
// and takes two bytes: 0xC0 | 3 is 0xC3, and 0x80 | 0x3C is 0xBC.
void AppendUtf8(std::string& aOut, unsigned aCode) {
    if (aCode < 0x80) {
        aOut.push_back(static_cast<char>(aCode));
    } else if (aCode < 0x800) {
        aOut.push_back(static_cast<char>(0xC0 | aCode >> 6));
        aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
    } else if (aCode < 0x10000) {
        aOut.push_back(static_cast<char>(0xE0 | aCode >> 12));
        aOut.push_back(static_cast<char>(0x80 | (aCode >> 6 & 0x3F)));
        aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
    } else {
        aOut.push_back(static_cast<char>(0xF0 | aCode >> 18));
        aOut.push_back(static_cast<char>(0x80 | (aCode >> 12 & 0x3F)));
        aOut.push_back(static_cast<char>(0x80 | (aCode >> 6 & 0x3F)));
        aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
    }
}

/// One line of journalctl -o json: an object of strings, byte arrays (binary values) and
/// nulls. Byte arrays come back as their bytes.
bool ParseEntry(const std::string& aLine, Entry& aEntry) {
    // Both helpers move this one cursor. At the end of the line aLine[at] reads as a null
    // character, so an empty line fails the brace check.
    std::size_t at = 0;
    auto skip = [&] {
        while (at < aLine.size() && (aLine[at] == ' ' || aLine[at] == '\t')) {
            ++at;
        }
    };
    // Returns false without moving when no string starts here; otherwise appends the unescaped
    // text and leaves the cursor behind the closing quote.
    auto text = [&](std::string& aOut) {
        if (aLine[at] != '"') {
            return false;
        }
        for (++at; at < aLine.size() && aLine[at] != '"'; ++at) {
            if (aLine[at] != '\\') {
                aOut.push_back(aLine[at]);
                continue;
            }
            const char escaped = aLine[++at];
            // The two strings match by position: n has index 5 in simple, and index 5 in meaning
            // is the line feed.
            const std::string simple = "\"\\/bfnrt";
            const std::string meaning = "\"\\/\b\f\n\r\t";
            if (escaped == 'u') {
                unsigned code = std::stoul(aLine.substr(at + 1, 4), nullptr, 16);
                // The cursor goes from the u to the last hex digit, and the loop's own step moves
                // past it. Adding 6 below does the same for a second escape.
                at += 4;
                if (code >= 0xD800 && code < 0xDC00 && aLine.compare(at + 1, 2, "\\u") == 0) {
                    const unsigned low = std::stoul(aLine.substr(at + 3, 4), nullptr, 16);
                    // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200,
                    // which is 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    at += 6;
                }
                AppendUtf8(aOut, code);
            } else if (simple.find(escaped) != std::string::npos) {
                aOut.push_back(meaning[simple.find(escaped)]);
            }
        }
        ++at;
        return true;
    };
    skip();
    if (aLine[at++] != '{') {
        return false;
    }
    for (;;) {
        skip();
        if (aLine[at] == '}') {
            return true;
        }
        std::string key, value;
        if (!text(key)) {
            return false;
        }
        skip();
        ++at; // ':'
        skip();
        if (aLine[at] == '"') {
            text(value);
        } else if (aLine[at] == '[') {
            for (++at; aLine[at] != ']';) {
                std::size_t used = 0;
                // Each number is one byte, and used tells how many characters it took: [71, 114]
                // becomes "Gr".
                value.push_back(static_cast<char>(std::stoi(aLine.substr(at), &used)));
                at += used;
                skip();
                if (aLine[at] == ',') {
                    ++at;
                }
                skip();
            }
            ++at;
        } else {
            // A null or a bare number is skipped up to the next comma or brace, and its key is
            // stored with an empty value.
            at = aLine.find_first_of(",}", at);
        }
        aEntry[key] = value;
        skip();
        if (aLine[at] == ',') {
            ++at;
        }
    }
}

TEST(JournaldTest, EntriesCarryEveryFieldAndTheGapIsReported) {
    const std::string unshare = test::FindProgram("unshare");
    const std::string journald = test::FindProgram("systemd-journald");
    const std::string journalctl = test::FindProgram("journalctl");
    if (unshare.empty() || journald.empty() || journalctl.empty()) {
        GTEST_SKIP() << "needs unshare, systemd-journald and journalctl (Debian util-linux and "
                        "systemd): "
                     << unshare << " " << journald << " " << journalctl;
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private /run for journald needs root (mount namespace and tmpfs)";
    }
    test::TempDir dir;
    const std::string d = dir.Path();
    // One report of the gap, one row with a fixed time and five rows through the writer. The
    // script also waits for this many entries.
    constexpr int cExpected = 7;
    // What the script starts ends with it.
    std::string die;
    for (const std::string& word : test::DiesWithParent()) {
        die += "'" + word + "' ";
    }
    // Exit 77: the machine cannot run journald this way (the reason is on standard error).
    std::string script = R"(set -u
echo started > @D@/started
mount -t tmpfs -o mode=755 tmpfs /run || { echo 'cannot mount a tmpfs on /run' >&2; exit 77; }
mkdir -p /run/systemd/journal /run/systemd/journald.conf.d
printf '[Journal]\nStorage=volatile\nForwardToSyslog=no\nForwardToWall=no\nForwardToConsole=no\nForwardToKMsg=no\nReadKMsg=no\n' \
    > /run/systemd/journald.conf.d/quillon.conf
@DIE@ '@CHILD@' @D@/ready @D@/go &
child=$!
for i in $(seq 300); do [ -s @D@/ready ] && break; kill -0 $child 2>/dev/null || break; sleep 0.1; done
@DIE@ '@JOURNALD@' 2>@D@/journald.log &
jd=$!
for i in $(seq 300); do [ -S /run/systemd/journal/socket ] && break; kill -0 $jd 2>/dev/null || break; sleep 0.1; done
if [ ! -S /run/systemd/journal/socket ]; then
    echo 'systemd-journald did not start:' >&2; cat @D@/journald.log >&2
    kill $child $jd 2>/dev/null; wait; exit 77
fi
touch @D@/go
wait $child; rc=$?
for i in $(seq 300); do
    n=$('@JOURNALCTL@' -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=quillon-jtest 2>/dev/null | wc -l)
    [ "$n" -ge @COUNT@ ] && break; sleep 0.1
done
'@JOURNALCTL@' -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=quillon-jtest > @D@/out.json
kill $jd; wait $jd
exit $rc
)";
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"@D@", d},
                                                          {"@DIE@", die},
                                                          {"@CHILD@", QUILLON_JOURNALD_CHILD},
                                                          {"@JOURNALD@", journald},
                                                          {"@JOURNALCTL@", journalctl},
                                                          {"@COUNT@", std::to_string(cExpected)}}) {
        // The search starts at the front again after each replacement, so a value must not contain
        // its own placeholder, or the loop would not end.
        for (std::size_t at; (at = script.find(name)) != std::string::npos;) {
            script.replace(at, name.size(), value);
        }
    }
    // The order in the script matters: the child must lose its row before the journal's socket
    // exists, and go appears only once the socket is there. The journal is polled after the child
    // ends, as journald may store entries later than they were sent.
    test::WriteFile(d + "/run.sh", script);
    const int err = ::open((d + "/script.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<std::string> command = test::DiesWithParent();
    // Private propagation keeps the tmpfs that the script mounts on /run inside the new namespace.
    command.insert(command.end(),
                   {unshare, "--mount", "--propagation", "private", "/bin/sh", d + "/run.sh"});
    ChildProcess run(command, {-1, err, err, {}, true});
    ::close(err);
    const auto status = run.Wait(120s);
    run.Kill(); // whatever the script may have left behind
    if (!status) {
        FAIL() << "the journald run did not end within 120 s: "
               << test::ReadFile(d + "/script.err");
    }
    const std::string errors = test::ReadFile(d + "/script.err");
    // Checked before the exit status: the script writes started first, so an empty text means it
    // never ran, and the failure of unshare would otherwise count as a failed test.
    if (test::ReadFile(d + "/started").empty()) {
        GTEST_SKIP() << "unshare --mount cannot run here: " << errors;
    }
    if (run.Describe() == "exit 77") {
        GTEST_SKIP() << "journald cannot run standalone here: " << errors;
    }
    // The script passes on the child's exit code, so 3, 4 or 5 tells which step went wrong there.
    ASSERT_EQ(run.Describe(), "exit 0") << errors;

    std::istringstream ready(test::ReadFile(d + "/ready"));
    std::string pid, tid;
    ready >> pid >> tid;
    std::vector<Entry> entries;
    std::istringstream lines(test::ReadFile(d + "/out.json"));
    for (std::string line; std::getline(lines, line);) {
        Entry entry;
        ASSERT_TRUE(ParseEntry(line, entry)) << line;
        entries.push_back(entry);
    }
    // The script stops waiting at this many or more; the exact count also catches surplus rows and
    // keeps entries[i] below in range.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(cExpected)) << errors;

    struct Expected {
        std::string Message, Priority, Tag;
    };
    // The 3 is the row that failed plus the two reported as not queued. Priorities are syslog
    // severities: 3 error, 4 warning, 6 info, 7 debug. The byte FF comes back as the three bytes
    // of U+FFFD.
    const std::vector<Expected> expected = {
        {"3 rows were not delivered while the connection was down", "4", ""},
        {"fixed time", "4", "FIXED"},
        {"debug row", "7", "J1"},
        {"info row", "6", "with space"},
        {"line one\nline two", "4", "q\"uote [br]"},
        {"Grüße \xEF\xBF\xBD", "3", "Grüße"},
        {"empty tag", "6", ""},
    };
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // Not const, because [] inserts an absent field as empty text. A missing field then fails
        // its comparison, except for an expected empty tag, where absent and empty look the same.
        Entry& e = entries[i];
        EXPECT_EQ(e["MESSAGE"], expected[i].Message);
        EXPECT_EQ(e["PRIORITY"], expected[i].Priority);
        EXPECT_EQ(e["QUILLON_TAG"], expected[i].Tag);
        EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "quillon-jtest");
        EXPECT_EQ(e["SYSLOG_PID"], pid);
        // journald fills in _PID from the sender's credentials, while SYSLOG_PID comes from the
        // appender. Only the mount namespace is new, so the process ids agree.
        EXPECT_EQ(e["_PID"], pid) << "sent by the child itself";
        EXPECT_TRUE(std::regex_match(e["SYSLOG_TIMESTAMP"], rfc3339)) << e["SYSLOG_TIMESTAMP"];
        // The gap report comes from the restart and the fixed row carries a thread id of its own,
        // so the comparison starts at the third entry.
        if (i >= 2) {
            EXPECT_EQ(e["TID"], tid) << "the thread that logged";
        }
    }
    EXPECT_EQ(entries[1]["TID"], "77");
    // The 45 milliseconds must be padded to .045. The offset that follows depends on the time
    // zone, so only the start is compared.
    EXPECT_TRUE(entries[1]["SYSLOG_TIMESTAMP"].starts_with("2024-03-05T14:07:09.045"));
}

} // namespace
} // namespace quillon

// Fields and source location of front-end rows in a real systemd-journald, started
// standalone in a mount namespace with a private /run (the machine's journal is never
// touched), read back with journalctl and Python's json.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sstream>

#include "support/ProcessSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Generates a shell script that starts the daemon, runs a child program and exports the matching
// entries as JSON, then compares a plain-text rendering of them with an expected string. The steps
// hand results to each other through files in one temporary directory, so each step relies on the
// one before having finished. The run's outcome is sorted before any entry is read: a time-out
// fails, a missing start marker or exit 77 skips, and any other code but 0 fails.
TEST(JournaldFields, EntriesCarryCodeLocationAndCleanedFieldNames) {
    const std::string unshare = test::FindProgram("unshare");
    const std::string journald = test::FindProgram("systemd-journald");
    const std::string journalctl = test::FindProgram("journalctl");
    const std::string python = test::FindProgram("python3");
    if (unshare.empty() || journald.empty() || journalctl.empty() || python.empty()) {
        GTEST_SKIP() << "needs unshare, systemd-journald, journalctl and python3";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private /run for journald needs root (mount namespace and tmpfs)";
    }
    test::TempDir dir;
    const std::string d = dir.Path();
    std::string die;
    // Each word is quoted by itself, so words a and b become 'a' 'b' and the placeholder for them
    // stands unquoted in the script. A word must not contain a single quote.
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
@DIE@ '@JOURNALD@' 2>@D@/journald.log &
jd=$!
for i in $(seq 300); do [ -S /run/systemd/journal/socket ] && break; kill -0 $jd 2>/dev/null || break; sleep 0.1; done
if [ ! -S /run/systemd/journal/socket ]; then
    echo 'systemd-journald did not start:' >&2; cat @D@/journald.log >&2
    kill $jd 2>/dev/null; wait; exit 77
fi
@DIE@ '@CHILD@' @D@/line; rc=$?
for i in $(seq 300); do
    n=$('@JOURNALCTL@' -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=quillon-ftest 2>/dev/null | wc -l)
    [ "$n" -ge 2 ] && break; sleep 0.1
done
'@JOURNALCTL@' -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=quillon-ftest > @D@/out.json
kill $jd; wait $jd
exit $rc
)";
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"@D@", d},
             {"@DIE@", die},
             {"@CHILD@", QUILLON_JOURNALD_FIELDS_CHILD},
             {"@JOURNALD@", journald},
             {"@JOURNALCTL@", journalctl}}) {
        // The search starts from the beginning after each replacement, so a value that contained
        // its own placeholder would keep this loop going forever.
        for (std::size_t at; (at = script.find(name)) != std::string::npos;) {
            script.replace(at, name.size(), value);
        }
    }
    test::WriteFile(d + "/run.sh", script);
    // The script explains on standard error why it gave up; this file is where the skip and
    // failure messages below get that text.
    const int err = ::open((d + "/script.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<std::string> command = test::DiesWithParent();
    // Private propagation keeps the tmpfs mounted over /run from spreading back out of the new
    // mount namespace.
    command.insert(command.end(),
                   {unshare, "--mount", "--propagation", "private", "/bin/sh", d + "/run.sh"});
    test::ChildProcess run(command, {-1, err, err, {}, true});
    ::close(err);
    // Each polling loop in the script sleeps at most 300 times 0.1 s, so the two take about 60 s
    // of this limit.
    const auto status = run.Wait(120s);
    // Comes before the assertion because a failed ASSERT returns from the test at once.
    run.Kill();
    const std::string errors = test::ReadFile(d + "/script.err");
    ASSERT_TRUE(status) << "the journald run did not end within 120 s: " << errors;
    // The marker is written before the mount is tried, so without it the script never got going.
    if (test::ReadFile(d + "/started").empty()) {
        GTEST_SKIP() << "unshare --mount cannot run here: " << errors;
    }
    // The script ends with the child's own exit code, so 77 has to stay reserved for the set-up
    // steps.
    if (run.Describe() == "exit 77") {
        GTEST_SKIP() << "journald cannot run standalone here: " << errors;
    }
    // The wait for two entries gives up silently, so entries that never arrived show only in the
    // comparison below.
    ASSERT_EQ(run.Describe(), "exit 0") << errors;

    // Python prints the fields that matter, "KEY=value" with the value JSON-quoted, one entry
    // per paragraph.
    test::WriteFile(d + "/read.py", R"(import json, sys
keys = ["MESSAGE", "CODE_FILE", "CODE_LINE", "CODE_FUNC", "ORDER", "PAID_BY", "FIELD_MESSAGE",
        "TRUSTED", "_TRUSTED", "FIELD_9LIVES"]
for line in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(line)
    for key in keys:
        if key in entry:
            value = entry[key]
            if isinstance(value, list):
                value = bytes(value).decode("utf-8")
            print(key + "=" + json.dumps(value))
    print()
)");
    const std::string read = python + " " + d + "/read.py " + d + "/out.json > " + d + "/fields";
    ASSERT_EQ(std::system(read.c_str()), 0) << test::ReadFile(d + "/out.json");
    std::string first, last;
    std::istringstream(test::ReadFile(d + "/line")) >> first >> last;
    const std::string fields = test::ReadFile(d + "/fields");
    // A call over several lines: g++ names its first line, clang++ its last.
    const std::string line =
        fields.find("CODE_LINE=\"" + first + "\"") != std::string::npos ? first : last;
    // Fields follow the order of the keys list in the Python script. _TRUSTED is in that list but
    // not here, so an entry carrying it would not match.
    const std::string expected = "MESSAGE=\"order 42 paid\"\n"
                                 "CODE_FILE=\"" +
                                 std::string(QUILLON_JOURNALD_FIELDS_SOURCE) +
                                 "\"\n"
                                 "CODE_LINE=\"" +
                                 line +
                                 "\"\n"
                                 "CODE_FUNC=\"main\"\n"
                                 "ORDER=\"42\"\n"
                                 "PAID_BY=\"ann\\nsmith\"\n"
                                 "FIELD_MESSAGE=\"clash\"\n"
                                 "TRUSTED=\"no\"\n"
                                 "FIELD_9LIVES=\"9\"\n"
                                 "\n"
                                 "MESSAGE=\"no extras\"\n";
    // Only the message of the second entry is pinned here. A mismatch does not end the test, hence
    // the clamp below: substr throws when its start lies past the end.
    EXPECT_TRUE(fields.starts_with(expected)) << fields;
    // A row without extras is sent as before (the journal's own CODE_* name the appender).
    const std::string second = fields.substr(std::min(fields.size(), expected.size()));
    EXPECT_EQ(second.find("ORDER="), std::string::npos) << second;
    EXPECT_EQ(second.find("journald_fields_child"), std::string::npos) << second;
}

} // namespace
} // namespace quillon

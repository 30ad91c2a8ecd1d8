// A message with line breaks and control characters stays one record in the structured
// outputs: one JSON row that parses back to the value, one syslog message on every transport
// (rsyslog receives it whole), one journald entry. Read back by the real parsers and daemons.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sstream>

#include "HostileValues.h"
#include "RsyslogSupport.h"
#include "quillon/appenders/AppenderText.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/rows/JsonRow.h"
#include "support/ProcessSupport.h"

// Options below name only the settings that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::HostileItem;
using test::HostileValues;
using test::THostileValue;

// Gives two lowercase digits per byte with no separator, the same form as Python's bytes.hex(), so
// both sides compare as plain strings. Line breaks and NUL bytes in a value then can't disturb the
// line-by-line reading of the script's output. The cast to unsigned char matters: byte 0xEF must
// index 14 and 15 ("ef"), where a signed char would give a negative index.
std::string Hex(std::string_view aBytes) {
    static constexpr char cDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : aBytes) {
        hex += cDigits[static_cast<unsigned char>(c) >> 4];
        hex += cDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    return hex;
}

// The expected text is made with the library's own repair function, so these tests check that a
// record stays whole and carries that result, not which replacement the repair chooses.
std::string ValidUtf8(std::string_view aText) {
    std::string valid;
    appenders::AppendValidUtf8(aText, valid);
    return valid;
}

/// What a Python script prints, line by line; python3 runs aScript with aArguments.
std::vector<std::string> PythonLines(const std::string& aScript, const std::string& aArgument) {
    // The script travels in an environment variable because the shell does not parse quotes again
    // inside an expanded "$QUILLON_SCRIPT"; it may therefore contain both kinds of quotes. The
    // argument is pasted between single quotes and must not contain one.
    const std::string command = "python3 -c \"$QUILLON_SCRIPT\" '" + aArgument + "'";
    ::setenv("QUILLON_SCRIPT", aScript.c_str(), 1);
    // When popen fails the pointer is null, its deleter is not run, the loop below is skipped and
    // the result is empty, which the callers see as a mismatch with the records they expect.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> lines;
    char buffer[1 << 16];
    // One call takes at most 65535 characters, so a longer output line would come back as several
    // elements. A NUL would also cut the line short when the string is built from the buffer;
    // printing hex avoids that.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

/// "hex(tag) hex(message) hex(user)" of each value, as it reads back: valid UTF-8.
std::vector<std::string> ExpectedRecords() {
    std::vector<std::string> records;
    for (const THostileValue& value : HostileValues()) {
        // The message stands twice because the user value is expected to hold the same text as the
        // message. A value with tag "T" and message "a" plus LF gives "54 610a 610a".
        records.push_back(Hex(ValidUtf8(value.Tag)) + " " + Hex(ValidUtf8(value.Message)) + " " +
                          Hex(ValidUtf8(value.Message)));
    }
    return records;
}

TEST(OneRecord, JsonRowsParseBackOneRowPerValue) {
    if (test::FindProgram("python3").empty()) {
        GTEST_SKIP() << "needs python3";
    }
    test::TempDir dir;
    // The line end is fixed to LF because the script below splits the file at that byte; the piece
    // after the last LF is empty and is dropped there.
    TQuillonFileAppender appender(90, 10000, dir.Path(), TFileAppenderOptions{}, "rows.jsonl",
                                  std::string(DEFAULT_LOG_FORMAT),
                                  &platform::TEncoding::UTF8WithoutPreamble(),
                                  TFileAppenderSettings().LineEnd(platform::TLineEnd::LF));
    appender.OnLogRow = JsonLinesRow();
    appender.Setup();
    for (const THostileValue& value : HostileValues()) {
        appender.WriteLog(HostileItem(value));
    }
    // The appender is torn down before the file is read, so the script does not look at a file
    // still being written.
    appender.TearDown();
    // Every line a reader splits at LF must be one whole object.
    const std::vector<std::string> parsed = PythonLines(R"(
import json, sys
for line in open(sys.argv[1], 'rb').read().split(b'\n')[:-1]:
    try:
        row = json.loads(line.decode('utf-8'))
        if 'msg' in row:
            print(*(row[k].encode('utf-8').hex() for k in ('tag', 'msg', 'user')))
    except Exception as error:
        print('ERROR', repr(error), line)
)",
                                                        dir / "rows.jsonl");
    // A row broken by a raw line break fails to parse and adds an "ERROR" line to the output, so
    // the comparison fails and shows the piece. Objects without a "msg" key are skipped by the
    // script and do not count as records.
    EXPECT_EQ(parsed, ExpectedRecords());
}

/// The text as rsyslog writes what it received: control characters as '#' and three octal
/// digits (its escaping on reception, on by default).
std::string RsyslogEscaped(std::string_view aText) {
    std::string escaped;
    for (const char c : aText) {
        const auto byte = static_cast<unsigned char>(c);
        // The comparison needs the unsigned byte: as a signed char, the bytes of a multi-byte
        // UTF-8 character would be negative and be escaped as well. LF (10) becomes "#012", four
        // characters; 0x7F passes unchanged.
        if (byte < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "#%03o", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

/// A syslog MSG as it is sent: valid UTF-8, NUL as the text \x00.
std::string SyslogText(std::string_view aText) {
    // The UTF-8 repair comes first and the NUL replacement second. Other control characters stay
    // as they are here; the caller adds the receiver's escaping on top.
    std::string text;
    for (const char c : ValidUtf8(aText)) {
        text += c == '\0' ? std::string("\\x00") : std::string(1, c);
    }
    return text;
}

/// A structured-data value as it is sent: '"', '\\' and ']' after a backslash, NUL as text.
std::string SdEscaped(std::string_view aText) {
    std::string escaped;
    for (const char c : aText) {
        // NUL is handled before the backslash rule, so the backslash of its "\x00" text is not
        // doubled. The characters a, ", NUL become a, \", \x00.
        if (c == '\0') {
            escaped += "\\x00";
            continue;
        }
        if (c == '"' || c == '\\' || c == ']') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

TEST(OneRecord, RsyslogReceivesOneMessagePerValueOnEveryTransport) {
    test::Rsyslog daemon;
    const std::string started = daemon.Start();
    if (started.starts_with("rsyslogd not found")) {
        GTEST_SKIP() << started;
    }
    // A missing rsyslogd skips the test above; any other start error fails it here.
    ASSERT_EQ(started, "");
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(daemon.LocalSocket()); }, 20s));

    struct Transport {
        std::string App;
        TSyslogTransport Kind;
        TSyslogFormat Format;
    };
    // The cases share one daemon, so each has its own application name, by which its lines are
    // picked out of the common log below.
    for (const Transport& t :
         {Transport{"rec-udp", TSyslogTransport::Udp, TSyslogFormat::Rfc5424},
          Transport{"rec-tcp", TSyslogTransport::Tcp, TSyslogFormat::Rfc5424},
          Transport{"rec-local", TSyslogTransport::Local, TSyslogFormat::Rfc5424},
          Transport{"rec-local3164", TSyslogTransport::Local, TSyslogFormat::Rfc3164}}) {
        SCOPED_TRACE(t.App);
        TSyslogAppenderOptions options;
        options.Transport = t.Kind;
        options.Format = t.Format;
        options.Port = t.Kind == TSyslogTransport::Tcp ? daemon.TcpPort() : daemon.UdpPort();
        options.LocalPath = daemon.LocalSocket();
        options.AppName = t.App;
        TQuillonSyslogAppender appender(options);
        appender.Setup();
        for (const THostileValue& value : HostileValues()) {
            appender.WriteLog(HostileItem(value));
        }
        // The last message: whatever came before it has arrived, split or whole.
        appender.WriteLog(TLogItem(TLogType::Info, "end", "END"));
        appender.TearDown();

        const std::vector<THostileValue> values = HostileValues();
        const auto arrived = [&] {
            const std::vector<test::SyslogLine> all = daemon.Lines(t.App);
            // The end marker is matched by its ending because the text before it differs by
            // format: a BOM for RFC 5424, a space for RFC 3164.
            return !all.empty() && all.back().Msg.ends_with("end");
        };
        ASSERT_TRUE(test::WaitFor(arrived, 30s)) << test::ReadFile(daemon.Dir() + "/out.log");
        const std::vector<test::SyslogLine> lines = daemon.Lines(t.App);
        // The extra one is the end marker. This has to be an ASSERT: the loop below indexes lines
        // by value number and relies on the sizes matching.
        ASSERT_EQ(lines.size(), values.size() + 1) << "a value split into messages";
        // MSG after the BOM (RFC 5424), or as rsyslog keeps it after "APP[PID]:" (RFC 3164).
        const std::string lead = t.Format == TSyslogFormat::Rfc5424 ? "\xEF\xBB\xBF" : " ";
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::string message = SyslogText(values[i].Message);
            // The lead can go through the escaping together with the message: the BOM's bytes and
            // the space (0x20) are not below 0x20, so it comes out unchanged.
            std::string expected = RsyslogEscaped(lead + message);
            // Trailing LF of a message is dropped on reception, as rsyslog does by default.
            if (message.ends_with('\n')) {
                // Four is the length of "#012", the LF after escaping. A message "a" LF LF is
                // expected as "a#012": one line break is dropped, the earlier one stays.
                expected.erase(expected.size() - 4);
            }
            EXPECT_EQ(lines[i].Msg, expected) << "value " << i;
            if (t.Format == TSyslogFormat::Rfc5424) {
                // The search includes the closing quote, so a value cut short does not match. The
                // escapes are applied in the order they happen: the sender's backslashes first,
                // then the receiver's octal codes.
                EXPECT_NE(
                    lines[i].StructuredData.find(
                        "tag=\"" + RsyslogEscaped(SdEscaped(ValidUtf8(values[i].Tag))) + "\""),
                    std::string::npos)
                    << lines[i].StructuredData;
                EXPECT_NE(
                    lines[i].StructuredData.find(
                        "user=\"" + RsyslogEscaped(SdEscaped(ValidUtf8(values[i].Message))) + "\""),
                    std::string::npos)
                    << lines[i].StructuredData;
            }
        }
    }
}

#ifdef QUILLON_ONE_RECORD_JOURNALD_CHILD
TEST(OneRecord, JournaldKeepsEachValueAsOneEntry) {
    const std::string unshare = test::FindProgram("unshare");
    const std::string journald = test::FindProgram("systemd-journald");
    const std::string journalctl = test::FindProgram("journalctl");
    if (unshare.empty() || journald.empty() || journalctl.empty() ||
        test::FindProgram("python3").empty()) {
        GTEST_SKIP() << "needs unshare, systemd-journald, journalctl and python3";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private /run for journald needs root (mount namespace and tmpfs)";
    }
    test::TempDir dir;
    const std::string d = dir.Path();
    // Each word of the prefix is quoted for the shell, as the script puts it before both journald
    // and the child program. The run itself takes the same words unquoted, as separate arguments.
    std::string die;
    for (const std::string& word : test::DiesWithParent()) {
        die += "'" + word + "' ";
    }
    const std::size_t count = HostileValues().size() + 1;
    // Exit 77: the machine cannot run journald this way (the reason is on standard error).
    std::string script = R"(set -u
echo started > @D@/started
mount -t tmpfs -o mode=755 tmpfs /run || { echo 'cannot mount a tmpfs on /run' >&2; exit 77; }
mkdir -p /run/systemd/journal /run/systemd/journald.conf.d
printf '[Journal]\nStorage=volatile\nForwardToSyslog=no\nForwardToWall=no\nForwardToConsole=no\nForwardToKMsg=no\nReadKMsg=no\nRateLimitBurst=0\n' \
    > /run/systemd/journald.conf.d/quillon.conf
@DIE@ '@JOURNALD@' 2>@D@/journald.log &
jd=$!
for i in $(seq 300); do [ -S /run/systemd/journal/socket ] && break; kill -0 $jd 2>/dev/null || break; sleep 0.1; done
if [ ! -S /run/systemd/journal/socket ]; then
    echo 'systemd-journald did not start:' >&2; cat @D@/journald.log >&2
    kill $jd 2>/dev/null; wait; exit 77
fi
@DIE@ '@CHILD@'; rc=$?
for i in $(seq 300); do
    n=$('@JOURNALCTL@' -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=quillon-onerec SYSLOG_IDENTIFIER=quillon-onerec-syslog 2>/dev/null | grep -c '"MESSAGE":"end"')
    [ "$n" -ge 2 ] && break
    sleep 0.1
done
'@JOURNALCTL@' -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=quillon-onerec > @D@/out.json
'@JOURNALCTL@' -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=quillon-onerec-syslog > @D@/syslog.json
kill $jd; wait $jd
exit $rc
)";
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"@D@", d},
             {"@DIE@", die},
             {"@CHILD@", QUILLON_ONE_RECORD_JOURNALD_CHILD},
             {"@JOURNALD@", journald},
             {"@JOURNALCTL@", journalctl}}) {
        // The search starts from the beginning after each replacement, which covers placeholders
        // used several times, such as @D@. A value must not contain its own placeholder, or the
        // loop would not end.
        for (std::size_t at; (at = script.find(name)) != std::string::npos;) {
            script.replace(at, name.size(), value);
        }
    }
    test::WriteFile(d + "/run.sh", script);
    const int err = ::open((d + "/script.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<std::string> command = test::DiesWithParent();
    // The private mount namespace keeps the tmpfs that the script mounts on /run away from the
    // host's own /run.
    command.insert(command.end(),
                   {unshare, "--mount", "--propagation", "private", "/bin/sh", d + "/run.sh"});
    test::ChildProcess run(command, {-1, err, err, {}, true});
    ::close(err);
    // The script's two polling loops take about 30 s each at most (300 rounds of 0.1 s sleep), so
    // 120 s leaves room for both and for the child program.
    const auto status = run.Wait(120s);
    run.Kill();
    const std::string errors = test::ReadFile(d + "/script.err");
    ASSERT_TRUE(status) << "the journald run did not end within 120 s: " << errors;
    // The script writes this marker first, so its absence means that unshare did not get as far as
    // running the script. This is checked before the exit code, which would otherwise read as a
    // failure of the test.
    if (test::ReadFile(d + "/started").empty()) {
        GTEST_SKIP() << "unshare --mount cannot run here: " << errors;
    }
    if (run.Describe() == "exit 77") {
        GTEST_SKIP() << "journald cannot run standalone here: " << errors;
    }
    ASSERT_EQ(run.Describe(), "exit 0") << errors;

    // journalctl writes a value that is not printable text as an array of its bytes.
    const std::vector<std::string> entries = PythonLines(R"(
import json, sys
def raw(value):
    return bytes(value) if isinstance(value, list) else value.encode('utf-8')
for line in open(sys.argv[1], encoding='utf-8'):
    entry = json.loads(line)
    print(*(raw(entry.get(k, '')).hex() for k in ('QUILLON_TAG', 'MESSAGE', 'USER')))
)",
                                                         d + "/out.json");
    std::vector<std::string> expected = ExpectedRecords();
    // The end entry has no user field; the script prints an empty third column for it. The
    // expected line is "454e44 656e64 " with its trailing space, which PythonLines keeps because
    // it strips just the line break.
    expected.push_back(Hex("END") + " " + Hex("end") + " ");
    ASSERT_EQ(entries.size(), count) << test::ReadFile(d + "/out.json");
    EXPECT_EQ(entries, expected);

    const std::vector<std::string> syslog = PythonLines(R"(
import json, sys
def raw(value):
    return bytes(value) if isinstance(value, list) else value.encode('utf-8')
for line in open(sys.argv[1], encoding='utf-8'):
    print(raw(json.loads(line).get('MESSAGE', '')).hex())
)",
                                                        d + "/syslog.json");
    // journald's syslog socket drops a trailing line break, as rsyslog does.
    std::vector<std::string> messages;
    // Unlike the native entries above, which keep a NUL byte, these messages went through the
    // syslog format and carry it as the text \x00. No octal escaping applies here, so a trailing
    // LF is one character to remove, not four.
    for (const THostileValue& value : HostileValues()) {
        std::string message = SyslogText(value.Message);
        if (message.ends_with('\n')) {
            message.pop_back();
        }
        messages.push_back(Hex(message));
    }
    messages.push_back(Hex("end"));
    EXPECT_EQ(syslog, messages) << test::ReadFile(d + "/syslog.json");
}
#endif

} // namespace
} // namespace quillon

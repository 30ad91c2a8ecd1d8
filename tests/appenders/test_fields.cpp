// Rows of the {fmt} front end carry their source location and fields to the outputs: JSON
// Lines read back by Python's json, syslog through a real rsyslog, the console's text.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RsyslogSupport.h"
#include "quillon/appenders/ConsoleAppender.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/log/Log.h"
#include "quillon/platform/Process.h"
#include "quillon/rows/JsonRow.h"
#include "quillon/testing/MemoryAppender.h"
#include "support/ProcessSupport.h"

namespace quillon {
namespace {

/// One item with a source location and fields of every kind, as a user's call makes it.
TLogItem ItemWithExtras(int& aLine) {
    // Goes through a real writer into a memory appender, so the item holds what the macro and the
    // front end attach. The sink is created outside the writer's scope because the item is copied
    // from it after the writer is gone.
    auto sink = std::make_shared<testing::TMemoryAppender>();
    {
        auto writer = BuildLogWriter({sink});
        Logger log = MakeLogger(writer, "SHOP");
        // Has to stay directly above the call: __LINE__ + 1 names the call's first line, and an
        // inserted line would shift it.
        const int first = __LINE__ + 1;
        // The fields cover the awkward cases: a value with quotes, a bracket and a backslash, a
        // name equal to the row's own "msg", a name with a space and an equals sign, and a number
        // that JSON cannot express.
        QUILLON_WARN(log, "order {} paid", 42, Field("order", 42), Field("who", "a \"b\" ]\\c"),
                     Field("ok", false), Field("ratio", 0.25), Field("msg", "clash"),
                     Field("bad name=x", "v"), Field("nan", std::nan("")));
        // Likewise bound to its place, directly below the call's last line.
        const int last = __LINE__ - 1;
        // The row has to reach the sink before its first item is read; at(0) throws if nothing
        // arrived.
        writer->Flush();
        // A call over several lines: g++ names its first line, clang++ its last.
        aLine = static_cast<int>(sink->Items().at(0).Source()->Line);
        EXPECT_TRUE(aLine == first || aLine == last) << aLine;
    }
    return sink->Items().at(0);
}

/// An appender that renders the default layout, for its rows' text.
struct LayoutAppender : TQuillonAppenderBase {
    // The overrides do nothing because the tests call FormatLog directly and no output is
    // involved.
    LayoutAppender() : TQuillonAppenderBase(std::string(DEFAULT_LOG_FORMAT)) {}
    void WriteLog(const TLogItem&) override {}
    void TearDown() override {}
};

// mkdtemp replaces the six X in place, hence the writable data() of a local string. The caller
// removes the folder.
std::string TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-fields-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

TEST(FieldsEndToEnd, JsonLinesParsedByPython) {
    const std::string python = test::FindProgram("python3");
    if (python.empty()) {
        GTEST_SKIP() << "needs python3";
    }
    int line = 0;
    const TLogItem item = ItemWithExtras(line);
    std::string row;
    FormatJsonRow(item, row);
    const std::string dir = TempFolder();
    test::WriteFile(dir + "/rows.jsonl", row + "\n");
    // Python prints every member as "key=type:value", one a line, in the row's order.
    test::WriteFile(dir + "/read.py", R"(import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    for key, value in json.loads(line).items():
        print(f"{key}={type(value).__name__}:{value}")
)");
    const std::string out = dir + "/out.txt";
    const std::string command = python + " " + dir + "/read.py " + dir + "/rows.jsonl > " + out;
    // A row that is not valid JSON makes the script end with an exception and a nonzero status, so
    // this fails and shows the row.
    ASSERT_EQ(std::system(command.c_str()), 0) << row;
    const std::string text = test::ReadFile(out);
    // Compared as one block, which also fixes the members' order. The field "msg" appears as
    // "field_msg", keeping it apart from the message, and nan arrives as a string.
    const std::string expected = "source=str:test_fields.cpp:" + std::to_string(line) +
                                 "\nfunction=str:ItemWithExtras\n"
                                 "order=int:42\n"
                                 "who=str:a \"b\" ]\\c\n"
                                 "ok=bool:False\n"
                                 "ratio=float:0.25\n"
                                 "field_msg=str:clash\n"
                                 "bad name=x=str:v\n"
                                 "nan=str:nan\n";
    EXPECT_NE(text.find("msg=str:order 42 paid\n"), std::string::npos) << text;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

TEST(FieldsEndToEnd, SyslogStructuredDataThroughRsyslog) {
    test::Rsyslog daemon;
    const std::string error = daemon.Start();
    ASSERT_EQ(error, "") << "the collector is needed";
    int line = 0;
    const TLogItem item = ItemWithExtras(line);
    TSyslogAppenderOptions options;
    options.Transport = TSyslogTransport::Tcp;
    options.Host = "127.0.0.1";
    options.Port = daemon.TcpPort();
    options.AppName = "fields";
    TQuillonSyslogAppender appender(options);
    appender.Setup();
    appender.WriteLog(item);
    appender.WriteLog(TLogItem(TLogType::Info, "plain", "T")); // no extras: as before
    appender.TearDown();
    const auto lines = daemon.AwaitLines("fields", 2);
    ASSERT_EQ(lines.size(), 2u);
    // Split the one SD element into its params, unescaping the values.
    const std::string& sd = lines[0].StructuredData;
    ASSERT_TRUE(sd.starts_with("[quillon@32473 ") && sd.ends_with("]")) << sd;
    std::vector<std::pair<std::string, std::string>> params;
    // Starts just past the prefix, at the first name; the loop ends at the closing bracket, the
    // last character.
    std::size_t at = std::string("[quillon@32473 ").size();
    while (at < sd.size() - 1) {
        const std::size_t equals = sd.find('=', at);
        ASSERT_NE(equals, std::string::npos) << sd;
        ASSERT_EQ(sd[equals + 1], '"') << sd;
        std::string value;
        std::size_t i = equals + 2;
        // A backslash makes the next character literal, so \" adds a quote to the value and only
        // an unescaped quote ends it.
        for (; sd[i] != '"'; ++i) {
            if (sd[i] == '\\') {
                ++i;
            }
            value.push_back(sd[i]);
        }
        params.emplace_back(sd.substr(at, equals - at), value);
        at = i + 1;
        // Between params this skips the space; after the last one, at already rests on the closing
        // bracket and the loop ends.
        if (sd[at] == ' ') {
            ++at;
        }
    }
    // Unlike in the JSON row, the field "msg" keeps its name here, while "bad name=x" becomes
    // "bad_name_x" with the space and the equals sign replaced.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"tid", std::to_string(item.ThreadID())},
        {"tag", "SHOP"},
        {"source", "test_fields.cpp:" + std::to_string(line)},
        {"function", "ItemWithExtras"},
        {"order", "42"},
        {"who", "a \"b\" ]\\c"},
        {"ok", "false"},
        {"ratio", "0.25"},
        {"msg", "clash"},
        {"bad_name_x", "v"},
        {"nan", "nan"},
    };
    EXPECT_EQ(params, expected) << sd;
    EXPECT_NE(lines[0].Msg.find("order 42 paid"), std::string::npos);
    // The plain item was built on this thread without a thread ID of its own, so the current
    // thread's is expected, and no source or function follows the tag.
    EXPECT_EQ(lines[1].StructuredData, "[quillon@32473 tid=\"" +
                                           std::to_string(platform::CurrentThreadId()) +
                                           "\" tag=\"T\"]");
}

TEST(FieldsEndToEnd, TextRowsStayAsTheyWereUnlessAsked) {
    int line = 0;
    const TLogItem item = ItemWithExtras(line);
    LayoutAppender plain;
    plain.Setup();
    // Rebuilt from the same message, tag, time and thread but without source and fields, so any
    // difference in the text can only come from the extras.
    const std::string before = plain.FormatLog(TLogItem(
        item.LogType(), item.LogMessage(), item.LogTag(), item.TimeStamp(), item.ThreadID()));
    EXPECT_EQ(plain.FormatLog(item), before) << "extras change no layout row by default";
    LayoutAppender extras;
    extras.RowExtras = true;
    extras.Setup();
    // Values are quoted and escaped where needed, as for "who", but names are written unchanged:
    // "bad name=x" with value v reads "bad name=x=v".
    EXPECT_EQ(extras.FormatLog(item),
              before + " test_fields.cpp:" + std::to_string(line) +
                  " order=42 who=\"a \\\"b\\\" ]\\\\c\" ok=false ratio=0.25 msg=clash "
                  "bad name=x=v nan=nan");
}

TEST(FieldsEndToEnd, ConsoleRowEndsInTheFields) {
    int line = 0;
    const TLogItem item = ItemWithExtras(line);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Keeps the real standard output, which is put back before any check on the text, so test
    // messages do not land in the pipe.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe[1], STDOUT_FILENO);
    {
        TConsoleAppenderOptions options;
        options.StdErrFrom = std::nullopt;
        options.Color = TConsoleColorMode::Never;
        TQuillonConsoleAppender console(options, "%2:s %3:s");
        console.Setup();
        console.WriteLog(item);
        console.WriteLog(TLogItem(TLogType::Info, "plain", "T"));
        console.TearDown();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe[1]);
    std::string out;
    char buffer[4096];
    // Ends only at end of file, which needs each write end closed first: restoring standard output
    // drops one and close(pipe[1]) the other. Both rows are written before reading starts, so they
    // must fit the pipe's buffer.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof(buffer))) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    // Fields appear here without RowExtras being set, and the source location does not; the row
    // without fields ends right after its message.
    EXPECT_EQ(out, "WARNING order 42 paid order=42 who=\"a \\\"b\\\" ]\\\\c\" ok=false "
                   "ratio=0.25 msg=clash bad name=x=v nan=nan\nINFO plain\n");
}

} // namespace
} // namespace quillon

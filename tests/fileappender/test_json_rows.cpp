// JSON Lines rows: every row parses as one JSON object with the item's fields, whatever the
// message and the tag hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FeatureTestSupport.h"
#include "quillon/rows/JsonRow.h"

using namespace std::literals;

namespace quillon {
namespace {

using test::At;

// Turns bytes into text that holds neither a line break nor the '|' that parts the fields, so a
// value with control characters survives the line-by-line reading of Python's output. The digits
// are lower case because Python's bytes.hex() writes them so, and the two sides are compared as
// text.
std::string Hex(std::string_view aBytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : aBytes) {
        // Where char is signed, a byte from 0x80 up is negative and its shift would give a
        // negative index; the cast prevents that. 0xC3 gives 12 and 3, hence "c3".
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return hex;
}

/// Each line of a file parsed by Python's json module, as "keys|ts|level|tid|hex(tag)|hex(msg)";
/// a line that does not parse comes back as "ERROR ...".
std::vector<std::string> ParsedByPython(const std::string& aFile) {
    // Splitting the bytes at LF alone keeps a U+2028 inside its row, where a split by Unicode line
    // ends would cut it. The [:-1] drops the piece after the last LF, so a final row without its
    // line end is not reported and the comparison fails on the count.
    const std::string script = R"(
import json, sys
for line in open(sys.argv[1], 'rb').read().split(b'\n')[:-1]:
    try:
        row = json.loads(line.decode('utf-8'))
        print(','.join(row.keys()), row['ts'], row['level'], row['tid'],
              row['tag'].encode('utf-8').hex(), row['msg'].encode('utf-8').hex(), sep='|')
    except Exception as error:
        print('ERROR', repr(error))
)";
    // The script travels in the environment, so its own quotes need no escaping for the shell. The
    // path stands in single quotes, which lets it hold spaces and brackets but no single quote.
    const std::string command = "python3 -c \"$QUILLON_SCRIPT\" '" + aFile + "'";
    ::setenv("QUILLON_SCRIPT", script.c_str(), 1);
    // pclose as the deleter waits for Python to end. If popen fails the pointer is null, the
    // deleter is not run and the result is empty, which a caller expecting rows sees as a
    // mismatch.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> lines;
    // fgets cuts a longer line into several entries. The 5001-byte message of the table becomes
    // 10002 hex digits, well within 64 KB.
    char buffer[1 << 16];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// One hostile value, used as a message and, in the first test, as a tag too.
struct THostile {
    std::string Text;     ///< as logged
    std::string Expected; ///< as it reads back: invalid UTF-8 replaced by U+FFFD
};

const std::string cFFFD = "\xEF\xBF\xBD";

// The table shared by the field-by-field test and the file appender test. Invalid UTF-8 yields one
// U+FFFD for each byte that cannot belong to a character, but a single one for a cut-off valid
// prefix: ED A0 80 gives three, since A0 may not follow ED, while E2 82 gives one.
std::vector<THostile> HostileTexts() {
    // Built character by character because it starts with NUL, at which a plain literal would end.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) {
        controls += static_cast<char>(c);
    }
    controls += "\x7F";
    return {
        {"", ""},
        {"plain text", "plain text"},
        {R"(say "hi")", R"(say "hi")"},
        {R"(C:\path\to\file \u0041 \")", R"(C:\path\to\file \u0041 \")"},
        {controls, controls},
        {"two\r\nlines\n", "two\r\nlines\n"},
        {R"("},{"level":"ERROR)", R"("},{"level":"ERROR)"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8", // é € 😀 U+2028
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8"},
        {"lone \x80 continuation", "lone " + cFFFD + " continuation"},
        {"overlong \xC0\xAF slash", "overlong " + cFFFD + cFFFD + " slash"},
        {"surrogate \xED\xA0\x80", "surrogate " + cFFFD + cFFFD + cFFFD},
        {"beyond \xF4\x90\x80\x80", "beyond " + cFFFD + cFFFD + cFFFD + cFFFD},
        {"cut \xE2\x82", "cut " + cFFFD}, // a prefix that could have become valid: one
        {"cut \xE2\x82 short", "cut " + cFFFD + " short"},
        {"\xFF\xFE", cFFFD + cFFFD},
        {std::string(5000, 'x') + "\"", std::string(5000, 'x') + "\""},
    };
}

TEST(JsonRows, HostileMessagesAndTagsParseBackFieldByField) {
    test::TempFolder temp;
    const std::string file = temp / "rows.jsonl";
    std::string text;
    std::vector<std::string> expected;
    const std::vector<THostile> table = HostileTexts();
    const TLogType levels[] = {TLogType::Debug, TLogType::Info, TLogType::Warning, TLogType::Error};
    const char* levelNames[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const THostile& message = table[i];
        // The tags run through the table backwards, so each text is tested in both fields: the
        // first row pairs the empty message with the tag of 5000 x's.
        const THostile& tag = table[table.size() - 1 - i];
        // The thread numbers start above 2147483647, so one written as a signed 32-bit number
        // would come out negative.
        const TLogItem item(levels[i % 4], message.Text, tag.Text, At(2024, 3, 5, 14, 7, 9, 45),
                            4000000000u + static_cast<std::uint32_t>(i));
        std::string row;
        FormatJsonRow(item, row);
        // A raw LF would split the row in two for a reader of JSON Lines; a line break in a value
        // must appear as an escape.
        EXPECT_EQ(row.find('\n'), std::string::npos) << "row " << i;
        text += row + "\n";
        // The key list also fixes the order of the fields, which Python's dict keeps. The time
        // comes from IsoTimeStamp itself, so here it is only checked for agreement; its form is
        // checked against literals in the next test.
        expected.push_back("ts,level,tid,tag,msg|" + IsoTimeStamp(item.TimeStamp()) + "|" +
                           levelNames[i % 4] + "|" + std::to_string(item.ThreadID()) + "|" +
                           Hex(tag.Expected) + "|" + Hex(message.Expected));
    }
    test::WriteBytes(file, text);
    EXPECT_EQ(ParsedByPython(file), expected);
}

TEST(JsonRows, TimeStampsCarryMillisecondsAndTheLocalOffsetOfTheirMoment) {
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the text that getenv returned. The pointer itself is
    // later only compared with null, to tell an unset TZ from an empty one.
    const std::string before = saved != nullptr ? saved : "";
    // Central European time, with its summer time rules.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // Summer time starts on the last Sunday of March, the 31st in 2024, so 5 March still has
    // +01:00 and 1 July has +02:00.
    EXPECT_EQ(IsoTimeStamp(At(2024, 3, 5, 14, 7, 9, 45)), "2024-03-05T14:07:09.045+01:00");
    EXPECT_EQ(IsoTimeStamp(At(2024, 7, 1, 0, 0, 0, 0)), "2024-07-01T00:00:00.000+02:00");
    ::setenv("TZ", "<-0330>3:30", 1);
    ::tzset();
    // POSIX counts zones west of Greenwich as positive, so 3:30 in TZ reads as -03:30 in the
    // stamp.
    EXPECT_EQ(IsoTimeStamp(At(2024, 12, 31, 23, 59, 59, 999)), "2024-12-31T23:59:59.999-03:30");
    // The zone belongs to the whole process, so later tests would inherit it. The checks above are
    // EXPECTs, which do not return early and skip this.
    if (saved != nullptr) {
        ::setenv("TZ", before.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(JsonRows, AFileAppenderWritesJsonLinesThroughOnLogRow) {
    test::TempFolder temp;
    auto appender = std::make_unique<TQuillonFileAppender>(
        90, 10000, temp.Path(), TFileAppenderOptions{}, "%2:s.jsonl",
        std::string(DEFAULT_LOG_FORMAT), &platform::TEncoding::UTF8WithoutPreamble(),
        TFileAppenderSettings().LineEnd(platform::TLineEnd::LF));
    // The callback shapes the rows in place of the default layout given to the constructor. The
    // encoding has no preamble because Python's json refuses a text that begins with one.
    appender->OnLogRow = JsonLinesRow();
    appender->Setup();
    std::vector<std::string> expected;
    for (const THostile& message : HostileTexts()) {
        const TLogItem item(TLogType::Warning, message.Text, "caf\xC3\xA9 [x]",
                            At(2024, 3, 5, 14, 7, 9, 45), 123);
        appender->WriteLog(item);
        expected.push_back("ts,level,tid,tag,msg|" + IsoTimeStamp(item.TimeStamp()) +
                           "|WARNING|123|" + Hex("caf\xC3\xA9 [x]") + "|" + Hex(message.Expected));
    }
    appender->TearDown();
    const std::string file = temp / "caf\xC3\xA9 [x].jsonl";
    EXPECT_EQ(ParsedByPython(file), expected);
}

/// Every line of every file in a folder (".gz" files decompressed) parsed by Python's json
/// module: "<rows> rows, <markers> markers, <errors> errors".
std::string ParseFolderByPython(const std::string& aFolder) {
    // A marker must have exactly the keys marker and time, and a row needs only msg, so the short
    // rows of a custom callback count too. Anything else that parses is an error, as is a line
    // that does not.
    const std::string script = R"(
import gzip, json, os, sys
rows = markers = errors = 0
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    data = gzip.open(path).read() if name.endswith('.gz') else open(path, 'rb').read()
    for line in data.split(b'\n')[:-1]:
        try:
            value = json.loads(line.decode('utf-8'))
            if set(value) == {'marker', 'time'} and value['marker'] in ('START LOG', 'ROTATE LOG'):
                markers += 1
            elif 'msg' in value:
                rows += 1
            else:
                errors += 1
        except Exception:
            errors += 1
print(rows, 'rows,', markers, 'markers,', errors, 'errors')
)";
    const std::string command = "python3 -c \"$QUILLON_SCRIPT\" '" + aFolder + "'";
    ::setenv("QUILLON_SCRIPT", script.c_str(), 1);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[256] = {};
    // A script that stops before its print leaves nothing to read; the text returned then matches
    // no expected count.
    if (!pipe || std::fgets(buffer, sizeof buffer, pipe.get()) == nullptr) {
        return "<no output>";
    }
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

TEST(JsonRows, EveryLineOfEveryRotatedAndCompressedFileParsesMarkersIncluded) {
    // JSON rows through JsonLinesRow() make JSON markers by themselves; a row callback of
    // one's own asks for them.
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own);
        test::TempFolder temp;
        auto appender = std::make_unique<TQuillonFileAppender>(
            90, 1, temp.Path(), TFileAppenderOptions{}, "%2:s %1:d.jsonl",
            std::string(DEFAULT_LOG_FORMAT), &platform::TEncoding::UTF8WithoutPreamble(),
            TFileAppenderSettings()
                .LineEnd(platform::TLineEnd::LF)
                .CompressBackups()
                .JsonMarkers(own));
        if (own) {
            appender->OnLogRow = [](const TLogItem& aItem, std::string& aRow) {
                // The assignment replaces whatever the string held; the next two steps append to
                // it, giving for example {"msg":"row 7"}.
                aRow = R"({"msg":)";
                AppendJsonString(aRow, aItem.LogMessage());
                aRow += '}';
            };
        } else {
            appender->OnLogRow = JsonLinesRow();
        }
        appender->Setup();
        // Even the shortest form, 16 to 18 bytes a row with its LF, adds up to 3490 bytes, enough
        // to pass the 1 KB limit several times.
        for (int n = 0; n < 200; ++n) {
            appender->WriteLog(TLogItem(TLogType::Info, "row " + std::to_string(n), "T",
                                        At(2024, 3, 5, 14, 7, 9, 45), 123));
        }
        appender->TearDown(); // waits for the compressions asked for
        const std::set<std::string> names = test::FileNames(temp.Path());
        const auto compressed = std::count_if(
            names.begin(), names.end(), [](const auto& aName) { return aName.ends_with(".gz"); });
        EXPECT_GE(compressed, 2);
        // Each rotation: a ROTATE marker ending a file, a START marker beginning the next.
        const std::string expected =
            "200 rows, " + std::to_string(2 * (names.size() - 1)) + " markers, 0 errors";
        // One file is the current one and the others are backups, so four files mean three
        // rotations and six markers. The 200 rows show that none was lost or doubled at a
        // rotation.
        EXPECT_EQ(ParseFolderByPython(temp.Path()), expected);
    }
}

} // namespace
} // namespace quillon

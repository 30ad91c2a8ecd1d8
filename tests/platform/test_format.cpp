/*
 * Pins down, to the byte, the text the formatter makes from a layout and its arguments. Most tests
 * walk a table of layout, arguments and expected text, so a new case is one more table line. Two
 * kinds of bad layout are kept apart: a specifier that breaks off ends the output early, while one
 * that doesn't fit its argument raises EConvertError. Appending must give the same text and leave
 * the buffer alone on an error. The last test takes Format as the reference for the compiled form,
 * so a change to one must hold for the other.
 */
#include "quillon/runtime/Format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/platform/Exceptions.h"
#include "quillon/runtime/DateTime.h"
#include "quillon/runtime/Encoding.h"

namespace quillon::platform {
namespace {

// One line of a table. The table of refused layouts leaves Expected empty, and its loop doesn't
// read it.
struct TFormatCase {
    const char* Layout;
    std::vector<TVarRec> Args;
    std::string Expected;
};

std::string FormatCase(const TFormatCase& aCase) {
    return Format(aCase.Layout, aCase.Args);
}

constexpr double cInf = std::numeric_limits<double>::infinity();

// Wraps modulo 2^32: 4000000000 becomes 4000000000 - 4294967296 = -294967296. Passed on unsigned,
// a value this large would print as positive, as the 3000000000u case below shows.
constexpr int AsInt32(std::uint32_t aValue) {
    return static_cast<std::int32_t>(aValue);
}

// The appender's settings: what every log row's time stamp is rendered with.
TFormatSettings RowSettings() {
    TFormatSettings settings;
    settings.DateSeparator = '-';
    settings.TimeSeparator = ':';
    // NN gives the minutes and ZZZ the milliseconds filled to three digits, so 45 ms is written as
    // 045.
    settings.ShortDateFormat = "YYYY-MM-DD HH:NN:SS:ZZZ";
    settings.ShortTimeFormat = "HH:NN:SS";
    return settings;
}

std::string Row(TDateTime aStamp, std::uint32_t aThreadId, const char* aLevel, const char* aMessage,
                const char* aTag) {
    std::string stamp;
    // An empty format leaves the pattern to the settings. A stamp with a time of day then ends in
    // a blank of its own, a midnight stamp doesn't. This is why the first expected row below has
    // two blanks before "[TID" and the others have one.
    DateTimeToString(stamp, "", aStamp, RowSettings());
    return Format("%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]",
                  {stamp, AsInt32(aThreadId), aLevel, aMessage, aTag});
}

TEST(FormatTest, RendersLogRowsByteForByte) {
    EXPECT_EQ(Row(EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), 5148, "WARNING", "Disk almost full",
                  "STORAGE"),
              "2024-03-05 14:07:09:045  [TID 5148    ][WARNING   ] Disk almost full [STORAGE]");
    // The empty tag still gets its brackets, as they belong to the layout and not to the argument.
    EXPECT_EQ(
        Row(EncodeDateTime(2024, 3, 5, 0, 0, 0, 0), 12, "DEBUG", "This is debug message Nr. 7", ""),
        "2024-03-05 00:00:00:000 [TID 12      ][DEBUG     ] This is debug message Nr. 7 []");
    // A thread id past 8 digits widens the field; one of 2^31 and up reads as negative.
    EXPECT_EQ(Row(0, 4000000000u, "INFO", "m", "t"),
              "1899-12-30 00:00:00:000 [TID -294967296][INFO      ] m [t]");
}

// An explicit index also moves the position from which plain specifiers go on. In "%s %1:s %s %0:s
// %s" with a, b, c the first takes a, %1 takes b, the next goes on to c, %0 returns to a, and the
// last goes on to b. A "*" uses up an argument in the same way: "%1:*s" reads its width 3 from
// index 1 and its text from index 2.
TEST(FormatTest, FillsPlaceholders) {
    // Precision depends on the letter. For integers it is a least number of digits, ignored above
    // 16: "%.16d" fills with zeros, "%.17d" gives a bare 5. For e it counts all digits, so "%.3e"
    // of -12345 is -1.23E+004. For text it cuts first and the width pads afterwards: "%6.2s" keeps
    // two characters and adds four blanks. The u and x forms follow the size of the argument, so
    // -1 gives 8 hex digits as an int and 16 as a long long.
    const std::vector<TFormatCase> cases = {
        {"", {}, ""},
        {"plain text", {}, "plain text"},
        {"%0:s", {"abc"}, "abc"},
        // widths pad and never cut; "-" pads on the right
        {"[%5s]", {"ab"}, "[   ab]"},
        {"[%-5s]", {"ab"}, "[ab   ]"},
        {"[%2s]", {"abcdef"}, "[abcdef]"},
        {"[%-10s]", {"WARNING"}, "[WARNING   ]"},
        {"[%-10s]", {"INFO"}, "[INFO      ]"},
        // s precision cuts by characters, widths count characters
        {"[%.3s]", {"abcdef"}, "[abc]"},
        {"[%.0s]", {"abc"}, "[]"},
        {"[%.2s]", {"äöü"}, "[äö]"},
        {"[%.1s]", {"😀x"}, "[😀]"},
        {"[%-4s]", {"äö"}, "[äö  ]"},
        {"[%3s]", {"日本"}, "[ 日本]"},
        {"[%6.2s]", {"日本語"}, "[    日本]"},
        // a broken piece (a byte that starts nothing, or the longest start of a sequence that
        // breaks off) is one character, copied unchanged: one U+FFFD once encoded
        {"[%-3s]", {"\xFF"}, "[\xFF  ]"},
        {"[%.2s]", {"\xE2\x82x"}, "[\xE2\x82x]"},
        {"[%.1s]", {"\xE2\x82x"}, "[\xE2\x82]"},
        {"[%-3s]", {"\xE2\x82"}, "[\xE2\x82  ]"},
        {"[%.1s]", {"\xED\xA0\x80"}, "[\xED]"},
        {"[%3s]", {'x'}, "[  x]"},
        // integers
        {"%d", {42}, "42"},
        {"[%5d]", {-42}, "[  -42]"},
        {"[%-5d]", {-42}, "[-42  ]"},
        {"[%.4d]", {-42}, "[-0042]"},
        {"[%7.4d]", {-42}, "[  -0042]"},
        {"%.16d", {5}, "0000000000000005"},
        {"%.17d", {5}, "5"},
        {"%.20x", {255}, "FF"},
        {"%D %U %X", {7, 8, 255}, "7 8 FF"},
        {"%.4x", {255}, "00FF"},
        {"%d|%u|%x",
         {AsInt32(2147483648u), AsInt32(2147483648u), AsInt32(2147483648u)},
         "-2147483648|2147483648|80000000"},
        {"%d|%u|%x", {-1, -1, -1}, "-1|4294967295|FFFFFFFF"},
        {"%d|%u|%x", {-1LL, -1LL, -1LL}, "-1|18446744073709551615|FFFFFFFFFFFFFFFF"},
        {"%d", {3000000000u}, "3000000000"},
        {"%d", {INT64_MIN}, "-9223372036854775808"},
        {"%d%d", {true, false}, "10"},
        // "%1:2.2d" of file names
        {"%1:2.2d", {"x", 0}, "00"},
        {"%1:2.2d", {"x", 7}, "07"},
        {"%1:2.2d", {"x", 90}, "90"},
        {"%1:2.2d", {"x", 123}, "123"},
        // "%%", implicit continuation and reuse of indexes
        {"100%%", {}, "100%"},
        {"%d%%", {5}, "5%"},
        {"%s %1:s %s %0:s %s", {"a", "b", "c"}, "a b c a b"},
        {"%0:s%0:s", {"a"}, "aa"},
        {"%s-%s", {"a", "b", "unused"}, "a-b"},
        // widths and precisions taken from the arguments
        {"[%*d]", {5, 42}, "[   42]"},
        {"[%-*.*d]", {6, 3, 7}, "[007   ]"},
        {"[%.*s]", {2, "abc"}, "[ab]"},
        {"[%1:*s]", {"x", 3, "a"}, "[  a]"},
        // floating point and pointers
        {"%f", {3.14159}, "3.14"},
        {"%.3f", {3.14159}, "3.142"},
        {"[%8.1f]", {-3.14159}, "[    -3.1]"},
        {"%e", {1.5}, "1.50000000000000E+000"},
        {"%.3e", {-12345.0}, "-1.23E+004"},
        {"%g|%g", {0.1, 100.0}, "0.1|100"},
        {"%g", {1e20}, "1E+020"},
        {"%n", {1234567.891}, "1,234,567.89"},
        {"%.0n|%n", {-1234.5, 999.0}, "-1,234|999.00"},
        {"%f|%f|%f", {cInf, -cInf, std::numeric_limits<double>::quiet_NaN()}, "INF|-INF|NAN"},
        {"%p", {reinterpret_cast<const void*>(std::uintptr_t{0x1234abcd})}, "000000001234ABCD"},
    };
    for (const TFormatCase& c : cases) {
        EXPECT_EQ(FormatCase(c), c.Expected) << "layout: " << c.Layout;
    }
}

// A width counts the characters that a file shows: each broken piece of UTF-8 is written as
// one U+FFFD, so it takes one place of the width, whatever its length in bytes.
TEST(FormatTest, PaddingCountsTheCharactersThatTheEncodingWrites) {
    const auto writtenChars = [](const std::string& aText) {
        std::string bytes;
        TEncoding::UTF8().Encode(aText, bytes);
        std::size_t chars = 0;
        for (const char c : bytes) {
            // Counts the bytes that don't continue a sequence, so each encoded character adds one.
            // The piece E2 82 followed by x is written as EF BF BD 78, which makes 2.
            chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        }
        return chars;
    };
    for (const std::string text :
         {"\xE2\x82", "\xE2\x82x", "\xF0\x9F\x98", "\xF0\x9F\x98\xE2\x82", "\xC3", "\xFF\xFE",
          "a\xED\xA0\x80", "\xE2\x28\xA1", "\xC3\xA9\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF",
          "caf\xC3\xA9"}) {
        const std::string padded = Format("%-12s|", {text});
        // The text must stand at the front before the difference in sizes can be read as padding.
        // The 1 taken off below is the closing bar. For F4 90 80 80, four broken pieces, 12 - 4 =
        // 8 blanks are due.
        ASSERT_EQ(padded.substr(0, text.size()), text);
        EXPECT_EQ(padded.size() - text.size() - 1, 12 - writtenChars(text))
            << "padding of " << ::testing::PrintToString(text);
    }
}

// Without a letter there is nothing to refuse: the output ends at the percent sign, and the plain
// text behind it is dropped too. A non-ASCII byte doesn't count as a letter. An unknown letter
// such as k is an error instead, as the next test shows.
TEST(FormatTest, StopsAtSpecifierWithoutLetter) {
    const std::vector<TFormatCase> cases = {
        {"abc%", {}, "abc"},
        {"abc%5", {"x"}, "abc"},
        {"ab%1:-8 [rest]", {"x", 1}, "ab"},
        {"ab%- rest", {"x"}, "ab"},
        {"ab%.", {"x"}, "ab"},
        {"%s%0:", {"a"}, "a"},
        {"ab%\xC3\xA9 rest", {"x"}, "ab"},
    };
    for (const TFormatCase& c : cases) {
        EXPECT_EQ(FormatCase(c), c.Expected) << "layout: " << c.Layout;
    }
}

TEST(FormatTest, RejectsSpecifiersThatDoNotFit) {
    // Values aren't converted between kinds: an integer doesn't pass for %f, nor a bool for %s. In
    // "%*d" with 5 alone, the 5 is spent on the width and no value is left. A precision of 17 for
    // d is merely ignored, but one above 1,048,576 is refused.
    const std::vector<TFormatCase> cases = {
        {"%d", {"text"}, ""},
        {"%u", {"text"}, ""},
        {"%x", {'c'}, ""},
        {"%s", {5}, ""},
        {"%s", {true}, ""},
        {"%k", {5}, ""},
        {"%5:s", {"a", "b", "c", "d", "e"}, ""},
        {"%s", {}, ""},
        {"%s %s", {"a"}, ""},
        {"%f", {5}, ""},
        {"%d", {1.5}, ""},
        {"%p", {5}, ""},
        {"%*d", {"a", 5}, ""},
        {"%*d", {5}, ""},
        // widths and precisions past 1,048,576, written or taken from an argument
        {"%2147483647d", {5}, ""},
        {"%99999999999999999999s", {"a"}, ""},
        {"%1048577s", {"a"}, ""},
        {"%-1048577s", {"a"}, ""},
        {"%.1048577s", {"a"}, ""},
        {"%.1048577d", {5}, ""},
        {"%*s", {1048577, "a"}, ""},
        {"%.*f", {2147483647, 1.5}, ""},
        {"%0:1048577s", {"a"}, ""},
    };
    for (const TFormatCase& c : cases) {
        try {
            FormatCase(c);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // test, so the remaining layouts still run.
            ADD_FAILURE() << "no error for layout: " << c.Layout;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "Format '" + std::string(c.Layout) +
                                                 "' invalid or incompatible with argument");
        }
    }
}

TEST(FormatTest, FormatToAppendsAndKeepsTheBufferOnError) {
    std::string buffer = "row: ";
    const std::vector<TVarRec> args = {"a", 1};
    FormatTo(buffer, "%s=%d", args);
    EXPECT_EQ(buffer, "row: a=1");
    // The 1 doesn't fit the second %s, but "a=" comes before it in the layout. None of that may
    // show in the buffer.
    EXPECT_THROW(FormatTo(buffer, "%s=%s", args), EConvertError);
    EXPECT_EQ(buffer, "row: a=1");
}

TEST(FormatTest, PlainMessagesAndTheFullSpecifiersGiveTheSameText) {
    // Messages of "%d", "%s" and "%%" alone are written directly; anything else, even after
    // plain pieces, starts over on the full path. Both must give the same bytes.
    const std::vector<TFormatCase> cases = {
        {"log message %d ThreadID: %d", {7, 1234567}, "log message 7 ThreadID: 1234567"},
        {"%d|%d|%d",
         {std::numeric_limits<int>::min(), std::int64_t{-9223372036854775807 - 1},
          std::numeric_limits<std::int64_t>::max()},
         "-2147483648|-9223372036854775808|9223372036854775807"},
        {"%s%S%D %%", {"", "\xc3\xa9t\xc3\xa9", -5}, "\xc3\xa9t\xc3\xa9-5 %"},
        {"no specifier", {}, "no specifier"},
        {"", {1}, ""},
        {"%d left over", {1, 2}, "1 left over"},
        {"a %d b %5d", {1, 2}, "a 1 b     2"},
        {"a %s then %x", {"x", 255}, "a x then FF"},
        {"%d and %1:d", {1, 2}, "1 and 2"},
        {"%s %d", {"yes", true}, "yes 1"},
        {"%s %s", {"a", 'c'}, "a c"},
        {"ends with %", {}, "ends with "},
        {"%-3s|", {"ab"}, "ab |"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatCase(c), c.Expected) << c.Layout;
        // The prefix shows up a restart that doesn't take back its first attempt: for "a %d b %5d"
        // the buffer would then hold "a 1 b " twice.
        std::string appended = "kept ";
        FormatTo(appended, c.Layout, c.Args);
        EXPECT_EQ(appended, "kept " + c.Expected) << c.Layout;
    }
    std::string buffer = "kept";
    // In both layouts the first %d can be filled before the second specifier fails, so the text
    // written directly has to be removed again.
    EXPECT_THROW(FormatTo(buffer, "%d %d", std::vector<TVarRec>{1}), EConvertError);
    EXPECT_THROW(FormatTo(buffer, "%d %s", std::vector<TVarRec>{1, 2}), EConvertError);
    EXPECT_EQ(buffer, "kept") << "a refused format leaves the buffer as it was";
}

TEST(FormatTest, HasNoLengthLimit) {
    const std::string message(20000, 'm');
    const std::string row = Format("%s [%-30000s]", {"x", message});
    // The sum is "x ", the opening bracket, the padded field and the closing bracket: 30004 bytes.
    EXPECT_EQ(row.size(), 2 + 1 + 30000 + 1);
    EXPECT_EQ(row.substr(3, message.size()), message);
    EXPECT_EQ(Format("%1048576s", {"a"}).size(), 1048576u) << "the largest width is accepted";
    EXPECT_EQ(Format("%*s|", {1048576, "a"}).size(), 1048577u);
}

TEST(FormatTest, IntToStr) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-5148), "-5148");
    // The magnitude of this value doesn't fit a signed 64-bit integer, so a conversion that simply
    // negates it would overflow.
    EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
}

} // namespace
} // namespace quillon::platform

namespace quillon::platform {
namespace {

// A compiled layout must fill exactly as Format does, errors included.
TEST(CompiledFormat, FillsExactlyAsFormatDoes) {
    const char* const layouts[] = {
        "%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]",
        "",
        "plain text",
        "100%% %s%%",
        "%s %s %s %s %s",
        "%2:s %s %0:s %s",
        "%-12.3s|%12.3s|%.0s|",
        "%1:u %1:x %1:.12d %1:20.17d %1:-6d|",
        "%4:s %1:",
        "%4:s %",
        "%%%",
        "%1:s",
        "%2:d",
        "%5:s",
        "%4:q",
        "%*d %s",
        "%0:3.*s",
        "%9:s",
        "[%3:-5s][%3:5s][%3:.2s]",
        "%0:s %1:2147483647d",
        "%0:.1048577s",
        "%3:-14s|%3:14s|%1:8d|%1:-8d|%1:d|%4:5s|%4:-5s|%2:-3s",
    };
    // Only index 1 is an integer, so "%1:s" and "%2:d" must fail, and so must "%*d", which finds a
    // text where it needs a width. Index 3 has 11 characters in 13 bytes: "%3:-14s" has to add
    // three blanks, not one.
    const TVarRec args[] = {"2024-03-05 14:07:09:045 ", static_cast<std::int32_t>(-5148), "WARNING",
                            "h\xC3\xA9llo w\xC3\xB6rld", ""};
    for (const char* layout : layouts) {
        // Format is run first, and either its text or its error message becomes the expectation.
        std::string expected;
        std::string expectedError;
        try {
            expected = Format(layout, args);
        } catch (const EConvertError& e) {
            expectedError = e.what();
        }
        // Stands outside the try blocks on purpose of the contract: a layout that can't be filled
        // must still compile, and raise only when it is filled.
        const TCompiledFormat compiled(layout);
        for (int round = 0; round < 2; ++round) { // it holds no state between fills
            std::string actual = "kept ";
            try {
                compiled.FormatTo(actual, args);
                // A fill that succeeds where Format raised fails here. The opposite case fails in
                // the handler, where the message is compared with an empty one.
                EXPECT_TRUE(expectedError.empty()) << layout;
                EXPECT_EQ(actual, "kept " + expected) << layout;
            } catch (const EConvertError& e) {
                EXPECT_EQ(e.what(), expectedError) << layout;
                EXPECT_EQ(actual, "kept ") << layout;
            }
        }
    }
}

} // namespace
} // namespace quillon::platform

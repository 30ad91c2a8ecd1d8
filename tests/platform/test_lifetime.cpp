// What the library keeps for the whole run of a process: the shared encodings, the locale
// data and the default settings outlive every writer, also one released at static
// destruction. Each case runs in a fresh process of its own, under the C locale of services
// and containers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/runtime/DateTime.h"
#include "quillon/runtime/Encoding.h"
#include "support/FileTestSupport.h"

namespace quillon {
namespace {

using platform::TEncoding;

// Released by the exit of the process, after the library's own statics were made: the
// drain at its destruction runs after theirs would have.
std::shared_ptr<ILogWriter> gExitWriter;

constexpr int cRows = 20000;

// A folder both the test and its fresh process find: named by the test's process id.
std::filesystem::path ExitFolder(pid_t aTestProcess) {
    return std::filesystem::temp_directory_path() /
           ("quillon_exit_" + std::to_string(aTestProcess));
}

// UTF-16 LE text of the Basic Multilingual Plane as UTF-8.
std::string FromUtf16Le(std::string_view aBytes) {
    std::string text;
    for (std::size_t i = 0; i + 1 < aBytes.size(); i += 2) {
        const auto unit = static_cast<std::uint32_t>(static_cast<unsigned char>(aBytes[i])) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(aBytes[i + 1]))
                              << 8;
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | (unit >> 6));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (unit >> 12));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

struct TEncodingCase {
    const char* Name;
    const TEncoding* (*Get)();
    std::string_view Preamble;
};

class ExitDrain : public ::testing::TestWithParam<TEncodingCase> {};

TEST_P(ExitDrain, AWriterReleasedAtStaticDestructionWritesEveryRow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path folder = ExitFolder(::getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    EXPECT_EXIT(
        {
            ::setenv("LC_ALL", "C", 1);
            auto file = std::make_shared<TQuillonFileAppender>(
                10, 1'000'000, ExitFolder(::getppid()).string(), TFileAppenderOptions{}, "%2:s.log",
                "%3:s", GetParam().Get());
            gExitWriter = BuildLogWriter({file});
            for (int n = 0; n < cRows; ++n) {
                gExitWriter->Info("caf\xC3\xA9 " + std::to_string(n), "T");
            }
            std::exit(0); // the rows are written while the statics go
        },
        ::testing::ExitedWithCode(0), "");

    const std::string bytes = test::ReadBytes((folder / "T.log").string());
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(bytes.starts_with(GetParam().Preamble));
    std::string text = bytes.substr(GetParam().Preamble.size());
    if (GetParam().Preamble == "\xFF\xFE") {
        text = FromUtf16Le(text);
    }
    std::string expected;
    for (int n = 0; n < cRows; ++n) {
        expected += "caf\xC3\xA9 " + std::to_string(n) + "\r\n";
    }
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "every row, whole and in order";
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ExitDrain,
    ::testing::Values(
        // Under the C locale the default encoding is UTF-8, preamble included.
        TEncodingCase{"Default", [] { return static_cast<const TEncoding*>(nullptr); },
                      "\xEF\xBB\xBF"},
        TEncodingCase{"Utf8", [] { return &TEncoding::UTF8(); }, "\xEF\xBB\xBF"},
        TEncodingCase{"Utf16", [] { return &TEncoding::Unicode(); }, "\xFF\xFE"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The C and POSIX locales name ASCII, which would write every other character as '?': the
// default encoding takes them as UTF-8, as current language runtimes do. A code set asked
// for by name stays what it is.
TEST(DefaultEncoding, UnderTheCAndPosixLocalesIsUtf8WithItsPreamble) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* locale : {"C", "POSIX"}) {
        EXPECT_EXIT(
            {
                ::setenv("LC_ALL", locale, 1);
                const TEncoding& encoding = TEncoding::Default();
                std::string bytes;
                encoding.Encode("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", bytes);
                std::exit(&encoding == &TEncoding::UTF8() && encoding.CodePage() == 65001 &&
                                  encoding.Preamble() == "\xEF\xBB\xBF" &&
                                  bytes == "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"
                              ? 0
                              : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "LC_ALL=" << locale;
    }
    std::string ascii;
    TEncoding::ForCodeSet("ANSI_X3.4-1968")->Encode("caf\xC3\xA9", ascii);
    EXPECT_TRUE(ascii == "cafe" || ascii == "caf?") << ascii; // transliterated where it can be
    EXPECT_EQ(TEncoding::ForCodeSet("ANSI_X3.4-1968")->CodePage(), 20127);
}

} // namespace
} // namespace quillon

// The file appender and hostile values: without the setting its rows are byte for byte as
// they always were (line breaks inside a message included); with EscapeControlCharacters
// every row is one line; with KeepMarked every continuation line starts with the mark.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeatureTestSupport.h"
#include "quillon/platform/Utf8.h"
#include "support/EscapeCases.h"

namespace quillon {
namespace {

using test::EscapeCases;

// The specified row of level Info from thread 77 at 2027-01-05 14:07:09.045.
const std::string cPrefix = "2027-01-05 14:07:09:045  [TID 77      ][INFO      ] ";

std::vector<TLogItem> HostileItems() {
    std::vector<TLogItem> items;
    for (const auto& value : EscapeCases()) {
        items.emplace_back(TLogType::Info, value.Raw, "T", test::At(2027, 1, 5, 14, 7, 9, 45), 77);
    }
    return items;
}

/// A descendant renders every row through FormatLog: the other path of the appender.
class TDerivedFileAppender : public TQuillonFileAppender {
public:
    using TQuillonFileAppender::TQuillonFileAppender;
};

enum class TWay { OneByOne, Batch, Derived };

/// The file's rows after its start marker, as the appender wrote them.
std::string Written(const TFileAppenderSettings& aSettings, TWay aWay) {
    test::TempFolder temp;
    std::unique_ptr<TQuillonFileAppender> appender;
    const auto make = [&]<typename T>() {
        return std::make_unique<T>(90, 10000, temp.Path(), TFileAppenderOptions{}, "%2:s.log",
                                   std::string(DEFAULT_LOG_FORMAT),
                                   &platform::TEncoding::UTF8WithoutPreamble(), aSettings);
    };
    appender = aWay == TWay::Derived ? make.operator()<TDerivedFileAppender>()
                                     : make.operator()<TQuillonFileAppender>();
    appender->Setup();
    const std::vector<TLogItem> items = HostileItems();
    if (aWay == TWay::OneByOne) {
        for (const TLogItem& item : items) {
            appender->WriteLog(item);
        }
    } else {
        std::vector<const TLogItem*> pointers;
        for (const TLogItem& item : items) {
            pointers.push_back(&item);
        }
        std::size_t done = 0;
        while (done < pointers.size()) {
            std::size_t written = 0;
            EXPECT_TRUE(appender->WriteLogs(std::span(pointers).subspan(done), written));
            done += written;
        }
    }
    appender->TearDown();
    std::string content = test::Content(temp / "T.log");
    if (content.starts_with("#[")) {
        content.erase(0, content.find("\r\n") + 2);
    }
    return content;
}

class FileRowEscaping : public ::testing::TestWithParam<TWay> {};

TEST_P(FileRowEscaping, WithoutTheSettingRowsAreAsBefore) {
    std::string expected;
    for (const auto& value : EscapeCases()) {
        // The encoding writes broken UTF-8 as U+FFFD, as it always did.
        expected +=
            cPrefix + (platform::IsValidUtf8(value.Raw) ? value.Raw : value.Escaped) + " [T]\r\n";
    }
    EXPECT_EQ(Written(TFileAppenderSettings(), GetParam()), expected);
    EXPECT_EQ(Written(TFileAppenderSettings().EscapeControlCharacters(false), GetParam()),
              expected);
}

TEST_P(FileRowEscaping, EscapedRowsAreOneLineEach) {
    const std::string file = Written(TFileAppenderSettings().EscapeControlCharacters(), GetParam());
    const std::vector<std::string> rows = test::TextLines(file);
    ASSERT_EQ(rows.size(), EscapeCases().size()) << file;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], cPrefix + EscapeCases()[i].Escaped + " [T]") << EscapeCases()[i].Name;
    }
    EXPECT_EQ(file.find(test::cForgedRow + " [T]"), file.find("\\r\\n" + test::cForgedRow) + 4);
}

TEST_P(FileRowEscaping, MarkedRowsContinueAfterTheMark) {
    const std::string file =
        Written(TFileAppenderSettings().ControlCharacters(TLineBreaks::KeepMarked), GetParam());
    std::string expected;
    for (const auto& value : EscapeCases()) {
        std::string marked;
        for (const char c : value.Marked) {
            marked += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        expected += cPrefix + marked + " [T]\r\n";
    }
    EXPECT_EQ(file, expected);
    // Every line is a row or starts with the mark.
    for (const std::string& line : test::TextLines(file)) {
        EXPECT_TRUE(line.starts_with("2027-") || line.starts_with(cContinuationMark)) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, FileRowEscaping,
                         ::testing::Values(TWay::OneByOne, TWay::Batch, TWay::Derived));

} // namespace
} // namespace quillon

/*
 * Turns log items into single-line JSON objects and writes the marker lines that go with them. The
 * row callback and the one-off formatter share one row builder, which sends tag and message
 * through AppendJsonString, so quotes, line breaks or broken UTF-8 in them cannot break the line.
 * They differ in how long the cache of UTC offsets lives: one call, or the life of the callback.
 */
#include "quillon/core/JsonRow.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "quillon/platform/Rfc3339.h"
#include "quillon/platform/Utf8.h"

namespace quillon {

namespace {

constexpr char cHex[] = "0123456789abcdef";

void AppendJsonRow(std::string& aRow, const TLogItem& aLogItem,
                   platform::TUtcOffsetCache& aOffsets) {
    // Replaces what the caller's string held but normally keeps its capacity, so a reused string
    // seldom allocates. The result looks like
    // {"ts":"...","level":"INFO","tid":7,"tag":"db","msg":"ok"}, without a line end.
    aRow.clear();
    aRow += R"({"ts":")";
    platform::AppendRfc3339(aRow, aLogItem.TimeStamp(), aLogItem.UtcOffsetSeconds(), aOffsets,
                            false);
    aRow += R"(","level":")";
    // Raises EQuillon for a level without a name, which leaves aRow half built.
    aRow += aLogItem.LogTypeAsString();
    aRow += R"(","tid":)";
    aRow += std::to_string(aLogItem.ThreadID());
    aRow += R"(,"tag":)";
    AppendJsonString(aRow, aLogItem.LogTag());
    aRow += R"(,"msg":)";
    AppendJsonString(aRow, aLogItem.LogMessage());
    aRow += '}';
}

} // namespace

void AppendJsonString(std::string& aJson, std::string_view aText) {
    aJson += '"';
    std::size_t i = 0;
    while (i < aText.size()) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then
        // miss the UTF-8 branch.
        const auto c = static_cast<unsigned char>(aText[i]);
        if (c >= 0x80) {
            // Each broken piece becomes one U+FFFD, as the file encodings write it.
            const platform::TUtf8Step step = platform::DecodeUtf8(aText, i);
            if (step.Valid) {
                aJson.append(aText.substr(i, step.Length));
            } else {
                aJson += platform::cReplacementUtf8;
            }
            i += step.Length;
            continue;
        }
        switch (c) {
        case '"':
            aJson += "\\\"";
            break;
        case '\\':
            aJson += "\\\\";
            break;
        case '\b':
            aJson += "\\b";
            break;
        case '\f':
            aJson += "\\f";
            break;
        case '\n':
            aJson += "\\n";
            break;
        case '\r':
            aJson += "\\r";
            break;
        case '\t':
            aJson += "\\t";
            break;
        default:
            if (c < 0x20) {
                aJson += "\\u00";
                aJson += cHex[c >> 4];
                aJson += cHex[c & 0x0F];
            } else {
                aJson += static_cast<char>(c);
            }
        }
        ++i;
    }
    aJson += '"';
}

std::string IsoTimeStamp(TDateTime aTimeStamp) {
    platform::TUtcOffsetCache offsets;
    std::string text;
    platform::AppendRfc3339(text, aTimeStamp, offsets, false);
    return text;
}

void FormatJsonRow(const TLogItem& aLogItem, std::string& aRow) {
    platform::TUtcOffsetCache offsets;
    AppendJsonRow(aRow, aLogItem, offsets);
}

TOnAppenderLogRow JsonLinesRow() {
    // Each appender's copy keeps its own cache: the callback runs on that appender's worker.
    return [offsets = platform::TUtcOffsetCache{}](const TLogItem& aLogItem,
                                                   std::string& aRow) mutable {
        AppendJsonRow(aRow, aLogItem, offsets);
    };
}

bool IsJsonLinesRow(const TOnAppenderLogRow& aOnLogRow) noexcept {
    // Every callback that JsonLinesRow returns holds the one type of its lambda.
    try {
        // An empty callback is false before any type is compared. JsonLinesRow builds a
        // std::function here, which may need memory; if that raises, the answer is false.
        return aOnLogRow && aOnLogRow.target_type() == JsonLinesRow().target_type();
    } catch (...) {
        return false;
    }
}

std::string JsonMarkerLine(std::string_view aKind, TDateTime aTime) {
    std::string line = R"({"marker":)";
    AppendJsonString(line, aKind);
    line += R"(,"time":")";
    line += IsoTimeStamp(aTime);
    line += "\"}";
    return line;
}

} // namespace quillon

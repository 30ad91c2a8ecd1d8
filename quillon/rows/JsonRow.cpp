#include "quillon/rows/JsonRow.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "quillon/platform/Utf8.h"
#include "quillon/runtime/Rfc3339.h"

namespace quillon {

namespace {

constexpr char cHex[] = "0123456789abcdef";

/// A field value of kind Number is written bare when it reads as a JSON number.
bool IsJsonNumber(std::string_view aText) {
    std::size_t i = aText.starts_with('-') ? 1 : 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < aText.size() && aText[i] >= '0' && aText[i] <= '9') {
            ++i;
        }
        return i - start;
    };
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && aText[i - whole] == '0')) {
        return false;
    }
    if (i < aText.size() && aText[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < aText.size() && (aText[i] == 'e' || aText[i] == 'E')) {
        ++i;
        if (i < aText.size() && (aText[i] == '+' || aText[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == aText.size();
}

/// The front end's extras: "source":"file:line" and "function", then one key per field; a
/// field named like a member of the row is written as "field_<name>".
void AppendJsonExtras(std::string& aRow, const TLogItem& aLogItem) {
    if (const TSourceLocation* source = aLogItem.Source()) {
        aRow += R"(,"source":)";
        AppendJsonString(aRow, std::string(SourceFileName(source->File)) + ':' +
                                   std::to_string(source->Line));
        aRow += R"(,"function":)";
        AppendJsonString(aRow, source->Function);
    }
    for (const TLogField& field : aLogItem.Fields()) {
        static constexpr std::string_view cOwn[] = {"ts",  "level",  "tid",     "tag",
                                                    "msg", "source", "function"};
        aRow += ',';
        const bool own = std::find(std::begin(cOwn), std::end(cOwn), field.Name) != std::end(cOwn);
        AppendJsonString(aRow, own ? "field_" + field.Name : field.Name);
        aRow += ':';
        if ((field.Kind == TLogField::TKind::Number && IsJsonNumber(field.Value)) ||
            (field.Kind == TLogField::TKind::Bool &&
             (field.Value == "true" || field.Value == "false"))) {
            aRow += field.Value;
        } else {
            AppendJsonString(aRow, field.Value);
        }
    }
}

void AppendJsonRow(std::string& aRow, const TLogItem& aLogItem,
                   platform::TUtcOffsetCache& aOffsets) {
    aRow.clear();
    aRow += R"({"ts":")";
    platform::AppendRfc3339(aRow, aLogItem.TimeStamp(), aLogItem.UtcOffsetSeconds(), aOffsets,
                            false);
    aRow += R"(","level":")";
    aRow += aLogItem.LogTypeAsString();
    aRow += R"(","tid":)";
    aRow += std::to_string(aLogItem.ThreadID());
    aRow += R"(,"tag":)";
    AppendJsonString(aRow, aLogItem.LogTag());
    aRow += R"(,"msg":)";
    AppendJsonString(aRow, aLogItem.LogMessage());
    AppendJsonExtras(aRow, aLogItem);
    aRow += '}';
}

} // namespace

void AppendJsonString(std::string& aJson, std::string_view aText) {
    aJson += '"';
    std::size_t i = 0;
    while (i < aText.size()) {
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
        return aOnLogRow && aOnLogRow.target_type() == JsonLinesRow().target_type();
    } catch (...) {
        return false;
    }
}

std::string JsonMarkerLine(std::string_view aKind, TDateTime aTime) {
    return JsonMarkerLine(aKind, aTime, platform::cUnknownUtcOffset);
}

std::string JsonMarkerLine(std::string_view aKind, TDateTime aTime,
                           std::int32_t aUtcOffsetSeconds) {
    std::string line = R"({"marker":)";
    AppendJsonString(line, aKind);
    line += R"(,"time":")";
    platform::TUtcOffsetCache offsets;
    platform::AppendRfc3339(line, aTime, aUtcOffsetSeconds, offsets, false);
    line += "\"}";
    return line;
}

} // namespace quillon

#include "quillon/rows/PatternRow.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quillon/platform/Calendar.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Utf8.h"
#include "quillon/rows/PatternRender.h"
#include "quillon/runtime/Escape.h"

namespace quillon::core {

namespace {

constexpr int cMaxWidth = 64;
constexpr std::int64_t cNanosPerSecond = 1'000'000'000;
/// What a line break inside a value becomes with KeepMarked.
constexpr std::string_view cMarkedBreak = "\n\t";
static_assert(cMarkedBreak.substr(1) == cContinuationMark);

enum class TAlign : std::uint8_t { Right, Left, Centre };

constexpr std::array<const char*, 7> cLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> cLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

/// The flags that take a width; the colour marks take none.
constexpr std::string_view cFlags = "vntPlLYCmdHIMSefFpzEaAbhBcDxrRTX@sg#!&oiuO%";

} // namespace

/// One piece of the pattern: literal text, or a flag with its width.
struct TPatternPiece {
    char Flag = 0; ///< 0: Text
    std::string Text;
    int Width = 0; ///< 0: none
    TAlign Align = TAlign::Right;
    bool Cut = false;
};

class TCompiledPattern {
public:
    TCompiledPattern(std::string_view aPattern, const TPatternOptions& aOptions);

    /// A run of pieces; a run whose text depends on nothing but the second shown (date and
    /// time flags above the millisecond, and text) is rendered once a second.
    struct TSegment {
        std::size_t First;
        std::size_t End;
        bool PerSecond;
    };

    std::vector<TPatternPiece> Pieces;
    std::vector<TSegment> Segments;
    std::size_t PerSecondSegments = 0;
    TPatternOptions Options;
    bool ColourRange = false;
    bool Fields = false;

private:
    void Segment();
};

namespace {

[[noreturn]] void Refuse(const std::string& aReason, std::size_t aPos) {
    throw platform::EArgumentException("Bad row pattern: " + aReason + " at position " +
                                       std::to_string(aPos));
}

void AddText(std::vector<TPatternPiece>& aPieces, std::string_view aText) {
    if (aPieces.empty() || aPieces.back().Flag != 0) {
        aPieces.emplace_back();
    }
    aPieces.back().Text.append(aText);
}

} // namespace

TCompiledPattern::TCompiledPattern(std::string_view aPattern, const TPatternOptions& aOptions)
    : Options(aOptions) {
    if (!platform::IsValidUtf8(aPattern)) {
        throw platform::EArgumentException("Bad row pattern: it is not valid UTF-8");
    }
    bool colourOpen = false;
    std::size_t colourStart = 0;
    std::size_t pos = 0;
    while (pos < aPattern.size()) {
        const std::size_t percent = aPattern.find('%', pos);
        if (percent != pos) {
            AddText(Pieces,
                    aPattern.substr(pos, percent == std::string_view::npos ? std::string_view::npos
                                                                           : percent - pos));
            if (percent == std::string_view::npos) {
                break;
            }
        }
        const std::size_t start = percent;
        pos = percent + 1;
        TPatternPiece piece;
        if (pos < aPattern.size() && (aPattern[pos] == '-' || aPattern[pos] == '=')) {
            piece.Align = aPattern[pos] == '-' ? TAlign::Left : TAlign::Centre;
            ++pos;
        }
        bool hasWidth = false;
        while (pos < aPattern.size() && aPattern[pos] >= '0' && aPattern[pos] <= '9') {
            hasWidth = true;
            piece.Width = std::min(piece.Width * 10 + (aPattern[pos] - '0'), 1000);
            ++pos;
        }
        // "!" after a width cuts; without one it is the function's flag.
        if (hasWidth && pos + 1 < aPattern.size() && aPattern[pos] == '!') {
            piece.Cut = true;
            ++pos;
        }
        const bool decorated = hasWidth || piece.Cut || piece.Align != TAlign::Right;
        if (pos >= aPattern.size()) {
            Refuse(decorated ? "a width without its flag" : "a lone '%' at the end", start);
        }
        if (decorated && (!hasWidth || piece.Width < 1 || piece.Width > cMaxWidth)) {
            Refuse("a width must be 1.." + std::to_string(cMaxWidth), start);
        }
        const char flag = aPattern[pos];
        ++pos;
        if (flag == '^' || flag == '$') {
            if (decorated) {
                Refuse(std::string("%") + flag + " takes no width", start);
            }
            if (flag == '^' && colourOpen) {
                Refuse("a second %^ before %$", start);
            }
            if (flag == '$' && !colourOpen) {
                Refuse("%$ without %^ before it", start);
            }
            if (flag == '^' && ColourRange) {
                Refuse("a second colour range", start);
            }
            colourOpen = flag == '^';
            colourStart = start;
            ColourRange = true;
            piece.Flag = flag;
            Pieces.push_back(std::move(piece));
            continue;
        }
        if (flag == '+' && decorated) {
            Refuse("%+ takes no width", start);
        }
        if (flag == '+') {
            // spdlog's default row, spelled out so that it renders like any other pattern.
            if (colourOpen || ColourRange) {
                Refuse("%+ holds a colour range and cannot join another", start);
            }
            const TCompiledPattern full("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v", aOptions);
            for (const TPatternPiece& part : full.Pieces) {
                if (part.Flag == 0) {
                    AddText(Pieces, part.Text);
                } else {
                    Pieces.push_back(part);
                }
            }
            ColourRange = true;
            continue;
        }
        if (cFlags.find(flag) == std::string_view::npos) {
            const auto bytes = platform::Utf8CharBytes(aPattern, pos - 1);
            Refuse("unknown flag %" + std::string(aPattern.substr(pos - 1, bytes)), start);
        }
        if (flag == '%' && !decorated) {
            AddText(Pieces, "%");
            continue;
        }
        Fields = Fields || flag == '&';
        piece.Flag = flag;
        Pieces.push_back(std::move(piece));
    }
    if (colourOpen) {
        Refuse("%^ without %$ after it", colourStart);
    }
    Segment();
}

void TCompiledPattern::Segment() {
    static constexpr std::string_view cPerSecond = "YCmdHIMSpaAbhBcDxrRTX";
    const auto perSecond = [](const TPatternPiece& aPiece) {
        return aPiece.Flag == 0 || cPerSecond.find(aPiece.Flag) != std::string_view::npos;
    };
    std::size_t first = 0;
    while (first < Pieces.size()) {
        std::size_t end = first;
        bool timeFlag = false;
        while (end < Pieces.size() && perSecond(Pieces[end])) {
            timeFlag = timeFlag || Pieces[end].Flag != 0;
            ++end;
        }
        if (end == first) {
            ++end; // one piece of its own
        }
        Segments.push_back({first, end, timeFlag});
        PerSecondSegments += timeFlag ? 1 : 0;
        first = end;
    }
}

namespace {

/// The moment a row shows, taken apart once per row as its flags ask for it.
class TRowTime {
public:
    TRowTime(const TLogItem& aLogItem, bool aUtc, TPatternState& aState)
        : fItem(aLogItem), fUtc(aUtc), fOffsets(aState.Offsets), fState(aState) {}

    /// Nanoseconds within the second.
    std::int64_t SubSecondNanos() {
        const std::int64_t nanos = fItem.UnixNanos();
        if (nanos != 0) {
            return nanos - platform::FloorDiv(nanos, cNanosPerSecond) * cNanosPerSecond;
        }
        const std::int64_t ms = LocalMs();
        return (ms - platform::FloorDiv(ms, 1000) * 1000) * 1'000'000;
    }
    /// Seconds east of UTC of the local time.
    std::int64_t OffsetSeconds() {
        if (fItem.UtcOffsetSeconds() != TLogItem::cUnknownUtcOffset) {
            return fItem.UtcOffsetSeconds();
        }
        return fOffsets.OffsetAt(platform::DecodeDateTime(fItem.TimeStamp()));
    }
    /// Seconds since 1970-01-01 UTC.
    std::int64_t UnixSeconds() {
        const std::int64_t nanos = fItem.UnixNanos();
        if (nanos != 0) {
            return platform::FloorDiv(nanos, cNanosPerSecond);
        }
        return platform::FloorDiv(LocalMs(), 1000) - OffsetSeconds();
    }
    /// The second shown: of the local time, or of UTC.
    std::int64_t ShownSecond() {
        return fUtc ? UnixSeconds() : platform::FloorDiv(LocalMs(), 1000);
    }
    /// The calendar parts shown (local or UTC) but the milliseconds; rows of one second,
    /// most rows, share them.
    const platform::TDateTimeParts& Parts() {
        if (!fHaveParts) {
            const std::int64_t second = fUtc ? UnixSeconds() : platform::FloorDiv(LocalMs(), 1000);
            if (second != fState.PartsSecond) {
                const std::int64_t days = platform::FloorDiv(second, 86'400);
                const std::int64_t ofDay = second - days * 86'400;
                const platform::TCivilDate date = platform::CivilFromDays(days);
                platform::TDateTimeParts& parts = fState.Parts;
                parts.Year = static_cast<int>(date.Year);
                parts.Month = date.Month;
                parts.Day = date.Day;
                parts.Hour = static_cast<int>(ofDay / 3600);
                parts.Minute = static_cast<int>(ofDay / 60 % 60);
                parts.Second = static_cast<int>(ofDay % 60);
                parts.Millisecond = 0;
                const std::int64_t fromSunday = days + 4; // 1970-01-01 was a Thursday
                fState.Weekday =
                    static_cast<int>(fromSunday - platform::FloorDiv(fromSunday, 7) * 7);
                fState.PartsSecond = second;
            }
            fHaveParts = true;
        }
        return fState.Parts;
    }
    int Weekday() {
        Parts();
        return fState.Weekday;
    }
    /// The offset shown by %z.
    std::int64_t ShownOffset() { return fUtc ? 0 : OffsetSeconds(); }
    /// A moment for the time between rows.
    std::int64_t Nanos() {
        const std::int64_t nanos = fItem.UnixNanos();
        return nanos != 0 ? nanos : LocalMs() * 1'000'000;
    }

private:
    std::int64_t LocalMs() const noexcept {
        const platform::TDayTime split = platform::SplitDateTime(fItem.TimeStamp());
        return (split.Day - platform::cUnixEpochDay) * platform::cMSecsPerDay + split.MSecs;
    }

    const TLogItem& fItem;
    bool fUtc;
    platform::TUtcOffsetCache& fOffsets;
    TPatternState& fState;
    bool fHaveParts = false;
};

/// aValue in decimal with at least aDigits digits (leading zeros), as the time flags write it.
void AppendNumber(std::string& aOut, std::int64_t aValue, int aDigits) {
    if (aDigits == 2 && aValue >= 0 && aValue < 100) { // most time flags
        const char digits[2] = {static_cast<char>('0' + aValue / 10),
                                static_cast<char>('0' + aValue % 10)};
        aOut.append(digits, 2);
        return;
    }
    if (aValue < 0) {
        aOut += '-';
        aValue = -aValue;
    }
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* begin = end;
    auto value = static_cast<std::uint64_t>(aValue);
    do {
        *--begin = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (end - begin < aDigits) {
        *--begin = '0';
    }
    aOut.append(begin, end);
}

void AppendValue(std::string& aOut, std::string_view aText, TLineBreaks aBreaks) {
    switch (aBreaks) {
    case TLineBreaks::Escape:
        platform::AppendEscaped(aOut, aText);
        return;
    case TLineBreaks::KeepMarked:
        platform::AppendEscapedMarked(aOut, aText, cMarkedBreak);
        return;
    case TLineBreaks::Keep:
        aOut.append(aText);
        return;
    }
}

std::string_view LevelName(TLogType aType) noexcept {
    // By ordinal: trace is -1, critical 4, off 5.
    static constexpr std::array<std::string_view, 7> cNames = {
        "trace", "debug", "info", "warning", "error", "critical", "off"};
    const int index = static_cast<int>(aType) + 1;
    return index >= 0 && index < static_cast<int>(cNames.size())
               ? cNames[static_cast<std::size_t>(index)]
               : std::string_view("?");
}

int Hour12(int aHour) noexcept {
    const int hour = aHour % 12;
    return hour == 0 ? 12 : hour;
}

void AppendFlag(std::string& aOut, char aFlag, const TLogItem& aLogItem, TRowTime& aTime,
                TPatternState& aState, TLineBreaks aBreaks) {
    const TSourceLocation* source = nullptr;
    if (aFlag == '@' || aFlag == 's' || aFlag == 'g' || aFlag == '#' || aFlag == '!') {
        source = aLogItem.Source();
    }
    switch (aFlag) {
    case 'v':
        AppendValue(aOut, aLogItem.LogMessage(), aBreaks);
        return;
    case 'n':
        AppendValue(aOut, aLogItem.LogTag(), aBreaks);
        return;
    case 't':
        AppendNumber(aOut, aLogItem.ThreadID(), 1);
        return;
    case 'P':
        aOut += std::to_string(platform::CurrentProcessId());
        return;
    case 'l':
        aOut += LevelName(aLogItem.LogType());
        return;
    case 'L': {
        const std::string_view name = LevelName(aLogItem.LogType());
        aOut += static_cast<char>(name[0] == '?' ? '?' : name[0] - 'a' + 'A');
        return;
    }
    case 'Y':
        AppendNumber(aOut, aTime.Parts().Year, 4);
        return;
    case 'C':
        AppendNumber(aOut, aTime.Parts().Year % 100, 2);
        return;
    case 'm':
        AppendNumber(aOut, aTime.Parts().Month, 2);
        return;
    case 'd':
        AppendNumber(aOut, aTime.Parts().Day, 2);
        return;
    case 'H':
        AppendNumber(aOut, aTime.Parts().Hour, 2);
        return;
    case 'I':
        AppendNumber(aOut, Hour12(aTime.Parts().Hour), 2);
        return;
    case 'M':
        AppendNumber(aOut, aTime.Parts().Minute, 2);
        return;
    case 'S':
        AppendNumber(aOut, aTime.Parts().Second, 2);
        return;
    case 'e':
        AppendNumber(aOut, aTime.SubSecondNanos() / 1'000'000, 3);
        return;
    case 'f':
        AppendNumber(aOut, aTime.SubSecondNanos() / 1'000, 6);
        return;
    case 'F':
        AppendNumber(aOut, aTime.SubSecondNanos(), 9);
        return;
    case 'p':
        aOut += aTime.Parts().Hour < 12 ? "AM" : "PM";
        return;
    case 'z': {
        const std::int64_t offset = aTime.ShownOffset();
        const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
        aOut += offset < 0 ? '-' : '+';
        AppendNumber(aOut, minutes / 60, 2);
        aOut += ':';
        AppendNumber(aOut, minutes % 60, 2);
        return;
    }
    case 'E':
        aOut += std::to_string(aTime.UnixSeconds());
        return;
    case 'a':
        aOut.append(cLongDays[static_cast<std::size_t>(aTime.Weekday())], 3);
        return;
    case 'A':
        aOut += cLongDays[static_cast<std::size_t>(aTime.Weekday())];
        return;
    case 'b':
    case 'h':
        aOut.append(cLongMonths[static_cast<std::size_t>(aTime.Parts().Month - 1)], 3);
        return;
    case 'B':
        aOut += cLongMonths[static_cast<std::size_t>(aTime.Parts().Month - 1)];
        return;
    case 'c':
        for (const char flag : std::string_view("a b d H:M:S Y")) {
            if (flag == ' ' || flag == ':') {
                aOut += flag;
            } else {
                AppendFlag(aOut, flag, aLogItem, aTime, aState, aBreaks);
            }
        }
        return;
    case 'D':
    case 'x':
        AppendFlag(aOut, 'm', aLogItem, aTime, aState, aBreaks);
        aOut += '/';
        AppendFlag(aOut, 'd', aLogItem, aTime, aState, aBreaks);
        aOut += '/';
        AppendFlag(aOut, 'C', aLogItem, aTime, aState, aBreaks);
        return;
    case 'r':
        AppendFlag(aOut, 'I', aLogItem, aTime, aState, aBreaks);
        aOut += ':';
        AppendFlag(aOut, 'M', aLogItem, aTime, aState, aBreaks);
        aOut += ':';
        AppendFlag(aOut, 'S', aLogItem, aTime, aState, aBreaks);
        aOut += ' ';
        AppendFlag(aOut, 'p', aLogItem, aTime, aState, aBreaks);
        return;
    case 'R':
        AppendFlag(aOut, 'H', aLogItem, aTime, aState, aBreaks);
        aOut += ':';
        AppendFlag(aOut, 'M', aLogItem, aTime, aState, aBreaks);
        return;
    case 'T':
    case 'X':
        AppendFlag(aOut, 'R', aLogItem, aTime, aState, aBreaks);
        aOut += ':';
        AppendFlag(aOut, 'S', aLogItem, aTime, aState, aBreaks);
        return;
    case '@':
        if (source != nullptr && source->Line != 0) {
            AppendValue(aOut, source->File, aBreaks);
            aOut += ':';
            aOut += std::to_string(source->Line);
        }
        return;
    case 's':
        if (source != nullptr) {
            AppendValue(aOut, SourceFileName(source->File), aBreaks);
        }
        return;
    case 'g':
        if (source != nullptr) {
            AppendValue(aOut, source->File, aBreaks);
        }
        return;
    case '#':
        if (source != nullptr && source->Line != 0) {
            aOut += std::to_string(source->Line);
        }
        return;
    case '!':
        if (source != nullptr) {
            AppendValue(aOut, source->Function, aBreaks);
        }
        return;
    case '&':
        if (!aLogItem.Fields().empty()) {
            std::string fields;
            AppendLogExtrasText(fields, aLogItem, false);
            AppendValue(aOut, std::string_view(fields).substr(1), aBreaks);
        }
        return;
    case 'o':
    case 'i':
    case 'u':
    case 'O': {
        const std::int64_t now = aTime.Nanos();
        const std::int64_t since =
            aState.HasPrevious && now > aState.PreviousNanos ? now - aState.PreviousNanos : 0;
        const std::int64_t unit = aFlag == 'o'   ? 1'000'000
                                  : aFlag == 'i' ? 1'000
                                  : aFlag == 'u' ? 1
                                                 : cNanosPerSecond;
        aOut += std::to_string(since / unit);
        return;
    }
    case '%':
        aOut += '%';
        return;
    default:
        return;
    }
}

/// aText padded with blanks (or cut) to aPiece's width in characters.
void AppendWidened(std::string& aOut, std::string_view aText, const TPatternPiece& aPiece) {
    std::size_t chars = 0;
    std::size_t cutAt = aText.size();
    const auto width = static_cast<std::size_t>(aPiece.Width);
    for (std::size_t pos = 0; pos < aText.size(); pos += platform::Utf8CharBytes(aText, pos)) {
        if (chars == width) {
            cutAt = pos;
        }
        ++chars;
    }
    if (chars >= width) {
        if (aPiece.Cut && cutAt > 0 && cutAt < aText.size() && aText[cutAt - 1] == '\n') {
            --cutAt; // a marked line break and its mark stay together, or go together
        }
        aOut.append(aPiece.Cut ? aText.substr(0, cutAt) : aText);
        return;
    }
    const std::size_t pad = width - chars;
    const std::size_t before = aPiece.Align == TAlign::Right    ? pad
                               : aPiece.Align == TAlign::Centre ? pad / 2
                                                                : 0;
    aOut.append(before, ' ');
    aOut.append(aText);
    aOut.append(pad - before, ' ');
}

} // namespace

void TPatternRender::Render(const TLogItem& aLogItem, std::string& aRow, TLineBreaks aBreaks,
                            TColourRange& aColour) const {
    aColour = {};
    TRowTime time(aLogItem, Pattern->Options.Utc, State);
    bool timed = false;
    const auto render = [&](std::size_t aFirst, std::size_t aEnd, std::string& aOut) {
        for (std::size_t i = aFirst; i < aEnd; ++i) {
            const TPatternPiece& piece = Pattern->Pieces[i];
            switch (piece.Flag) {
            case 0:
                aOut += piece.Text;
                continue;
            case '^':
                aColour.From = aOut.size();
                continue;
            case '$':
                aColour.To = aOut.size();
                continue;
            default:
                break;
            }
            timed = timed || piece.Flag == 'o' || piece.Flag == 'i' || piece.Flag == 'u' ||
                    piece.Flag == 'O';
            if (piece.Width == 0) {
                AppendFlag(aOut, piece.Flag, aLogItem, time, State, aBreaks);
                continue;
            }
            State.Scratch.clear();
            AppendFlag(State.Scratch, piece.Flag, aLogItem, time, State, aBreaks);
            AppendWidened(aOut, State.Scratch, piece);
        }
    };
    bool renew = false;
    std::size_t cached = 0;
    for (const TCompiledPattern::TSegment& segment : Pattern->Segments) {
        if (!segment.PerSecond) {
            render(segment.First, segment.End, aRow);
            continue;
        }
        if (cached == 0) {
            const std::int64_t second = time.ShownSecond();
            renew = second != State.TextsSecond || State.SecondTexts.empty();
            State.TextsSecond = second;
            State.SecondTexts.resize(Pattern->PerSecondSegments);
        }
        std::string& text = State.SecondTexts[cached++];
        if (renew) {
            text.clear();
            render(segment.First, segment.End, text);
        }
        aRow += text;
    }
    if (timed) {
        State.PreviousNanos = time.Nanos();
        State.HasPrevious = true;
    }
}

void TPatternRender::operator()(const TLogItem& aLogItem, std::string& aRow) const {
    TColourRange colour;
    Render(aLogItem, aRow, Pattern->Options.LineBreaks, colour);
}

TLineBreaks TPatternRender::LineBreaks() const noexcept {
    return Pattern->Options.LineBreaks;
}

bool TPatternRender::HasColourRange() const noexcept {
    return Pattern->ColourRange;
}

bool TPatternRender::ShowsFields() const noexcept {
    return Pattern->Fields;
}

TPatternRender* PatternRenderOf(TOnAppenderLogRow& aOnLogRow) noexcept {
    return aOnLogRow.target<TPatternRender>();
}

} // namespace quillon::core

namespace quillon {

TOnAppenderLogRow PatternRow(std::string_view aPattern, const TPatternOptions& aOptions) {
    core::TPatternRender render;
    render.Pattern = std::make_shared<const core::TCompiledPattern>(aPattern, aOptions);
    return render;
}

bool IsPatternRow(const TOnAppenderLogRow& aOnLogRow) noexcept {
    return aOnLogRow.target<core::TPatternRender>() != nullptr;
}

} // namespace quillon

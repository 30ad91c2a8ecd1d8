/*
 * Expands "%" layouts with typed arguments, by one of three routes that produce the same text.
 * FormatTo first tries FormatPlainTo, which writes simple layouts straight into a presized buffer,
 * and falls back to TFormatter, which parses and converts one specifier at a time. TCompiledFormat
 * parses a layout once into pieces and later replays them, through FormatDirect where the pieces
 * and arguments are plain enough, otherwise through TFormatter::ConvertArg. The fast routes report
 * failure with the result unchanged, so the full route can start over and raise the error if there
 * is one. Text is appended to the caller's string, which returns to its old length when an
 * exception leaves.
 */
#include "quillon/runtime/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "quillon/platform/Chars.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Utf8.h"

namespace quillon::platform {

namespace {

// A larger integer precision is ignored rather than cut down to this value. It also sizes the
// field buffer in ConvertInteger, so the two must change together.
constexpr int cMaxIntegerPrecision = 16;
// A larger float precision is lowered to this value, which bounds the buffers of ConvertFloat and
// FormatNumber.
constexpr int cMaxFloatPrecision = 18;
// Marks a width or precision that was not given. It has to be negative, because a precision of 0
// is a real request.
constexpr int cNone = -1;

[[noreturn]] void RaiseInvalid(std::string_view aFormat) {
    std::string message;
    // The fixed words take 47 bytes, so the message is built with a single allocation.
    message.reserve(aFormat.size() + 48);
    message.append("Format '").append(aFormat).append("' invalid or incompatible with argument");
    throw EConvertError(message);
}

// Bytes of at most aMaxChars leading characters of aText; aChars receives their number. A
// broken sequence is one character, as it is one U+FFFD once encoded.
std::size_t LeadingBytes(std::string_view aText, std::size_t aMaxChars,
                         std::size_t& aChars) noexcept {
    // Stops at whichever comes first, the end of the text or the character limit, so aChars may be
    // lower than aMaxChars.
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < aText.size() && chars < aMaxChars) {
        pos += Utf8CharBytes(aText, pos);
        ++chars;
    }
    aChars = chars;
    return pos;
}

// Characters of aText as widths count them: ASCII at once, anything else character by
// character.
std::size_t CharCount(std::string_view aText) noexcept {
    if (AsciiRunEnd(aText, 0) == aText.size()) {
        return aText.size();
    }
    std::size_t chars = 0;
    // The byte count serves as a limit that is out of reach, since no character takes less than
    // one byte.
    LeadingBytes(aText, aText.size(), chars);
    return chars;
}

// The pieces of a row are a few bytes each: copied in a handful of fixed-size moves rather
// than through a library call for every one (aOut has room for 16 bytes beyond what it
// receives: see FormatDirect).
char* PutBytes(char* aOut, const char* aFrom, std::size_t aCount) noexcept {
    // From 4 to 16 bytes, two moves that may overlap cover the whole piece: 11 bytes are copied as
    // bytes 0 to 7 and 3 to 10. Up to 3 bytes, the first, middle and last byte do the same; for a
    // length of 1 they are one byte.
    if (aCount > 16) {
        std::memcpy(aOut, aFrom, aCount);
    } else if (aCount >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, aFrom, 8);
        std::memcpy(&tail, aFrom + aCount - 8, 8);
        std::memcpy(aOut, &head, 8);
        std::memcpy(aOut + aCount - 8, &tail, 8);
    } else if (aCount >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, aFrom, 4);
        std::memcpy(&tail, aFrom + aCount - 4, 4);
        std::memcpy(aOut, &head, 4);
        std::memcpy(aOut + aCount - 4, &tail, 4);
    } else if (aCount > 0) {
        aOut[0] = aFrom[0];
        aOut[aCount / 2] = aFrom[aCount / 2];
        aOut[aCount - 1] = aFrom[aCount - 1];
    }
    return aOut + aCount;
}

char* PutSpaces(char* aOut, std::size_t aCount) noexcept {
    // Up to 16 spaces always cost two fixed stores, even for a count of 0. The surplus lies beyond
    // the returned pointer and is overwritten by the next piece or trimmed, so pieces must be
    // written from left to right.
    if (aCount > 16) {
        std::memset(aOut, ' ', aCount);
    } else {
        constexpr std::uint64_t cSpaces = 0x2020202020202020;
        std::memcpy(aOut, &cSpaces, 8); // within the room beyond the text
        std::memcpy(aOut + 8, &cSpaces, 8);
    }
    return aOut + aCount;
}

char* PutPadded(char* aOut, std::string_view aText, std::size_t aChars, int aWidth,
                bool aLeft) noexcept {
    // Width counts characters while the copy counts bytes: a two-byte "é" in width 3 gets two
    // spaces and takes four bytes. A text longer than the width is not cut, and cNone gives no
    // padding.
    const std::size_t width = aWidth > 0 ? static_cast<std::size_t>(aWidth) : 0;
    const std::size_t padding = width > aChars ? width - aChars : 0;
    if (!aLeft) {
        aOut = PutSpaces(aOut, padding);
    }
    aOut = PutBytes(aOut, aText.data(), aText.size());
    if (aLeft) {
        aOut = PutSpaces(aOut, padding);
    }
    return aOut;
}

/// Bytes beyond the text that a buffer written by PutPadded must have: spaces are put 16 at
/// a time.
constexpr std::size_t cPadRoom = 16;

// Appends aText (aChars characters long) padded with spaces to aWidth characters, through the
// same padding as the pieces written in place.
void AppendField(std::string& aResult, std::string_view aText, std::size_t aChars, int aWidth,
                 bool aLeft) {
    const std::size_t width = aWidth > 0 ? static_cast<std::size_t>(aWidth) : 0;
    const std::size_t padding = width > aChars ? width - aChars : 0;
    const std::size_t oldSize = aResult.size();
    // The string grows by the padded text plus the surplus that PutSpaces may write, and the last
    // resize trims it. Growing may move the buffer, so aText must not point into aResult.
    aResult.resize(oldSize + aText.size() + padding + cPadRoom);
    char* const begin = aResult.data();
    const char* end = PutPadded(begin + oldSize, aText, aChars, aWidth, aLeft);
    aResult.resize(static_cast<std::size_t>(end - begin));
}

/// The room for an integer's digits and sign ("-9223372036854775808").
constexpr std::size_t cIntegerRoom = 20;

// The plain conversions that are written in place: "d" of an integer or a boolean and "s" of
// a text, with a width but no precision. False for any other piece, which the full formatter
// handles; otherwise aRoom grows by the most bytes that aArg takes under aLetter (lower case)
// padded to aWidth.
bool AddPlainRoom(char aLetter, const TVarRec& aArg, int aWidth, std::size_t& aRoom) noexcept {
    // Adds the full width on top of the text, although padding and text share it. This bound is
    // generous but needs no character count, which PutPlain makes later.
    const std::size_t width = aWidth > 0 ? static_cast<std::size_t>(aWidth) : 0;
    const TVarRec::TKind kind = aArg.Kind();
    if (aLetter == 's' && kind == TVarRec::vtString) {
        aRoom += aArg.AsString().size() + width;
        return true;
    }
    if (aLetter == 'd' &&
        (kind == TVarRec::vtInteger || kind == TVarRec::vtInt64 || kind == TVarRec::vtBoolean)) {
        aRoom += cIntegerRoom + width;
        return true;
    }
    return false;
}

// Writes a piece that AddPlainRoom took; aOut has its room and cPadRoom more.
char* PutPlain(char* aOut, char aLetter, const TVarRec& aArg, int aWidth, bool aLeft) noexcept {
    // Relies on AddPlainRoom having accepted the same letter and argument, so anything but "s" is
    // an integer or a boolean here. Characters are counted only when a width needs them.
    if (aLetter == 's') {
        const std::string_view text = aArg.AsString();
        const std::size_t chars = aWidth > 0 ? CharCount(text) : text.size();
        return PutPadded(aOut, text, chars, aWidth, aLeft);
    }
    if (aWidth <= 0) {
        // Without a width the digits go straight to their place; the longest 64-bit value, with
        // its sign, fills exactly cIntegerRoom bytes.
        return std::to_chars(aOut, aOut + cIntegerRoom, aArg.AsInt64()).ptr;
    }
    // Right alignment needs the length before the first digit can be placed, so the number is
    // built aside first.
    char digits[cIntegerRoom];
    const char* digitsEnd = std::to_chars(digits, digits + cIntegerRoom, aArg.AsInt64()).ptr;
    const auto length = static_cast<std::size_t>(digitsEnd - digits);
    return PutPadded(aOut, std::string_view(digits, length), length, aWidth, aLeft);
}

// One parsed specifier: "%" [index ":"] ["-"] [width] ["." precision] letter.
struct TSpec {
    bool Left = false;
    int Width = cNone;
    int Precision = cNone;
    char Letter = 0; // lower case
};

// Keeps a reference to the result and views of the layout and arguments, which must outlive it.
// Run uses the whole class, while TCompiledFormat uses the parser and the converter separately.
class TFormatter {
public:
    TFormatter(std::string& aResult, std::string_view aFormat, std::span<const TVarRec> aArgs)
        : fResult(aResult), fFormat(aFormat), fArgs(aArgs) {}

    void Run() {
        std::size_t pos = 0;
        while (pos < fFormat.size()) {
            const std::size_t percent = fFormat.find('%', pos);
            if (percent == std::string_view::npos) {
                fResult.append(fFormat.substr(pos));
                return;
            }
            // Text before a specifier is appended before the specifier is parsed, so it stays in
            // the output when an incomplete specifier ends the run.
            fResult.append(fFormat.substr(pos, percent - pos));
            pos = percent + 1;
            if (pos < fFormat.size() && fFormat[pos] == '%') {
                fResult.push_back('%');
                ++pos;
                continue;
            }
            TSpec specifier;
            if (!ParseSpec(pos, specifier)) {
                return; // a specifier without a letter ends the output
            }
            Convert(specifier);
        }
    }

private:
    std::string& fResult;
    std::string_view fFormat;
    std::span<const TVarRec> fArgs;
    // The argument that the next specifier or "*" takes. An explicit index moves it and later
    // specifiers count on from there: "%1:s %s" prints arguments 1 and 2.
    std::size_t fNextArg = 0;

    const TVarRec& TakeArg() {
        // This also catches an explicit index that is too high, since ParseSpec stores the index
        // unchecked.
        if (fNextArg >= fArgs.size()) {
            RaiseInvalid(fFormat);
        }
        return fArgs[fNextArg++];
    }

    // Digits (saturating, so an absurd number cannot overflow) or "*" for the next argument.
    bool ParseNumber(std::size_t& aPos, int& aValue) {
        // A "*" takes its argument before the value does: "%*d" with 5 and 42 prints 42 in width
        // 5. If there is no number at all, position and value stay as they were.
        if (aPos < fFormat.size() && fFormat[aPos] == '*') {
            ++aPos;
            const TVarRec& arg = TakeArg();
            if (arg.Kind() != TVarRec::vtInteger && arg.Kind() != TVarRec::vtInt64) {
                RaiseInvalid(fFormat);
            }
            const std::int64_t value = arg.AsInt64();
            // A negative argument counts as not given; it does not turn on left alignment.
            aValue = value < 0 ? cNone
                               : static_cast<int>(std::min<std::int64_t>(
                                     value, std::numeric_limits<int>::max()));
            return true;
        }
        if (aPos >= fFormat.size() || !IsAsciiDigit(fFormat[aPos])) {
            return false;
        }
        // Capping after each digit keeps the value within int range, so the next multiplication by
        // ten stays far inside 64 bits.
        std::int64_t value = 0;
        while (aPos < fFormat.size() && IsAsciiDigit(fFormat[aPos])) {
            value = std::min<std::int64_t>(value * 10 + (fFormat[aPos] - '0'),
                                           std::numeric_limits<int>::max());
            ++aPos;
        }
        aValue = static_cast<int>(value);
        return true;
    }

    bool ParseSpec(std::size_t& aPos, TSpec& aSpec) {
        // An index is digits followed by a colon; otherwise the digits are the width.
        std::size_t digitsEnd = aPos;
        // Looks ahead without moving aPos, because only the character after the digits tells their
        // meaning: "%2:5d" is argument 2 in width 5, "%25d" is width 25.
        while (digitsEnd < fFormat.size() && IsAsciiDigit(fFormat[digitsEnd])) {
            ++digitsEnd;
        }
        if (digitsEnd > aPos && digitsEnd < fFormat.size() && fFormat[digitsEnd] == ':') {
            int index = 0;
            ParseNumber(aPos, index);
            fNextArg = static_cast<std::size_t>(index);
            ++aPos; // the colon
        }
        if (aPos < fFormat.size() && fFormat[aPos] == '-') {
            aSpec.Left = true;
            ++aPos;
        }
        // The return value does not matter here: a missing width leaves cNone in place.
        ParseNumber(aPos, aSpec.Width);
        if (aPos < fFormat.size() && fFormat[aPos] == '.') {
            ++aPos;
            if (!ParseNumber(aPos, aSpec.Precision)) {
                // A point without digits means precision 0, so "%.s" prints an empty text.
                aSpec.Precision = 0;
            }
        }
        // The parser does not check which letter it is; an unknown one passes here and raises an
        // error at conversion.
        if (aPos >= fFormat.size() || !IsAsciiLetter(fFormat[aPos])) {
            return false;
        }
        aSpec.Letter = AsciiLower(fFormat[aPos]);
        ++aPos;
        return true;
    }

    void Convert(const TSpec& aSpec) {
        if (!KnownLetter(aSpec.Letter)) {
            RaiseInvalid(fFormat);
        }
        ConvertArg(aSpec, TakeArg());
    }

public:
    // Expects a letter already in lower case. The list and the switch in ConvertArg must name the
    // same letters, as a compiled piece is tested against this list.
    static bool KnownLetter(char aLetter) noexcept {
        return std::string_view("duxsfegnp").find(aLetter) != std::string_view::npos;
    }

    // Works from the given specifier and argument alone and leaves fNextArg untouched, so compiled
    // pieces can pass their arguments in whatever order they need.
    void ConvertArg(const TSpec& aSpec, const TVarRec& aArg) {
        if (aSpec.Width > cMaxFormatWidth || aSpec.Precision > cMaxFormatWidth) {
            RaiseInvalid(fFormat); // a few bytes of layout must not ask for gigabytes
        }
        switch (aSpec.Letter) {
        case 'd':
        case 'u':
        case 'x':
            ConvertInteger(aSpec, aArg);
            break;
        case 's':
            ConvertText(aSpec, aArg);
            break;
        case 'f':
        case 'e':
        case 'g':
        case 'n':
            ConvertFloat(aSpec, aArg);
            break;
        case 'p':
            ConvertPointer(aSpec, aArg);
            break;
        default:
            RaiseInvalid(fFormat);
        }
    }

    /// Parses the specifier after a "%" at aPos as Run does; false when it has no letter.
    /// aUsesArgs is set when the width or precision comes from the arguments ("*").
    bool ParseSpecAt(std::size_t& aPos, TSpec& aSpec, std::size_t& aArg, bool& aUsesArgs) {
        const std::size_t start = aPos;
        aUsesArgs = false;
        // The search for "*" has to come first: the compiling parser has no arguments, so
        // ParseSpec would raise an error on reaching one. In that case aPos and aArg keep their
        // values and the caller gives up compiling.
        for (std::size_t i = start; i < fFormat.size() && !IsAsciiLetter(fFormat[i]); ++i) {
            if (fFormat[i] == '*') {
                aUsesArgs = true;
                return true;
            }
        }
        // aArg goes in and comes back through fNextArg, so an explicit index reaches the caller.
        // Parsing does not count the specifier's own argument; the caller does.
        fNextArg = aArg;
        const bool complete = ParseSpec(aPos, aSpec);
        aArg = fNextArg;
        return complete;
    }

private:
    void AppendAscii(const TSpec& aSpec, const char* aBegin, const char* aEnd) {
        // One byte is one character in the pieces that come here, so the length serves as both
        // counts.
        const auto length = static_cast<std::size_t>(aEnd - aBegin);
        AppendField(fResult, std::string_view(aBegin, length), length, aSpec.Width, aSpec.Left);
    }

    // Accepts integers and booleans under "d", "u" and "x". With "x", -1 prints eight F digits as
    // vtInteger and sixteen as vtInt64.
    void ConvertInteger(const TSpec& aSpec, const TVarRec& aArg) {
        const TVarRec::TKind kind = aArg.Kind();
        if (kind != TVarRec::vtInteger && kind != TVarRec::vtInt64 && kind != TVarRec::vtBoolean) {
            RaiseInvalid(fFormat);
        }
        const std::int64_t value = aArg.AsInt64();
        // A 32-bit argument shows its own 32-bit pattern when read as unsigned.
        const std::uint64_t bits = kind == TVarRec::vtInteger ? static_cast<std::uint32_t>(value)
                                                              : static_cast<std::uint64_t>(value);
        bool negative = false;
        std::uint64_t magnitude = bits;
        if (aSpec.Letter == 'd' && value < 0) {
            negative = true;
            // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose
            // positive counterpart, 9223372036854775808, does not fit the signed type.
            magnitude = 0 - static_cast<std::uint64_t>(value);
        }
        char digits[24];
        const int base = aSpec.Letter == 'x' ? 16 : 10;
        char* digitsEnd = std::to_chars(digits, digits + sizeof digits, magnitude, base).ptr;
        // std::to_chars writes lower-case hexadecimal digits; the decimal digits sort below 'a'
        // and are left alone.
        if (base == 16) {
            for (char* p = digits; p != digitsEnd; ++p) {
                if (*p >= 'a') {
                    *p = static_cast<char>(*p - ('a' - 'A'));
                }
            }
        }
        const int digitCount = static_cast<int>(digitsEnd - digits);
        // Precision is a minimum number of digits and the sign is not counted: "%.4d" of -7 gives
        // "-0007". "%.20d" is above the limit and prints as "%d" does.
        const int precision = aSpec.Precision <= cMaxIntegerPrecision ? aSpec.Precision : cNone;
        const int zeros = precision > digitCount ? precision - digitCount : 0;

        // Holds a sign, up to 16 zeros and the whole digits buffer.
        char field[1 + cMaxIntegerPrecision + sizeof digits];
        char* out = field;
        if (negative) {
            *out++ = '-';
        }
        std::memset(out, '0', static_cast<std::size_t>(zeros));
        out += zeros;
        std::memcpy(out, digits, static_cast<std::size_t>(digitCount));
        out += digitCount;
        AppendAscii(aSpec, field, out);
    }

    void ConvertText(const TSpec& aSpec, const TVarRec& aArg) {
        std::string_view text;
        // Declared outside the branch because text points at it until the end of the method.
        char single = 0;
        if (aArg.Kind() == TVarRec::vtString) {
            text = aArg.AsString();
        } else if (aArg.Kind() == TVarRec::vtChar) {
            single = aArg.AsChar();
            text = std::string_view(&single, 1);
        } else {
            RaiseInvalid(fFormat);
        }
        if (aSpec.Width <= 0 && aSpec.Precision < 0) {
            fResult.append(text); // the common case: no measuring at all
            return;
        }
        std::size_t chars = 0;
        // Precision limits characters, not bytes, so a multi-byte character is never split: "%.1s"
        // of "é" copies both of its bytes.
        const std::size_t maxChars = aSpec.Precision >= 0
                                         ? static_cast<std::size_t>(aSpec.Precision)
                                         : std::numeric_limits<std::size_t>::max();
        const std::size_t bytes = LeadingBytes(text, maxChars, chars);
        AppendField(fResult, text.substr(0, bytes), chars, aSpec.Width, aSpec.Left);
    }

    void ConvertFloat(const TSpec& aSpec, const TVarRec& aArg) {
        // Integers are not converted to floating point; "%f" with an integer argument raises the
        // error.
        if (aArg.Kind() != TVarRec::vtExtended) {
            RaiseInvalid(fFormat);
        }
        const double value = aArg.AsDouble();
        // These texts ignore the precision but still honour width and alignment.
        if (!std::isfinite(value)) {
            const char* text = std::isnan(value) ? "NAN" : (value < 0 ? "-INF" : "INF");
            AppendAscii(aSpec, text, text + std::strlen(text));
            return;
        }
        // Large enough for any double in fixed notation with the widest precision, plus
        // the separators that "n" inserts.
        char buffer[512];
        // The longest case is the most negative double under "n": a sign, 309 digits, 102 commas,
        // a point and 18 decimals make 431 bytes.
        char* end = buffer;
        // cNone passes through std::min unchanged, so each case can still choose its own default.
        const int precision = std::min(aSpec.Precision, cMaxFloatPrecision);
        switch (aSpec.Letter) {
        case 'f':
            end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                precision >= 0 ? precision : 2)
                      .ptr;
            break;
        case 'n':
            end =
                FormatNumber(buffer, buffer + sizeof buffer, value, precision >= 0 ? precision : 2);
            break;
        case 'e':
            // The precision counts significant digits, but std::to_chars counts those after the
            // point, hence the - 1: "%.3e" of 1234.5 gives "1.23E+003". Zero and a missing
            // precision both mean 15.
            end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                std::chars_format::scientific, (precision > 0 ? precision : 15) - 1)
                      .ptr;
            end = WidenExponent(buffer, end);
            break;
        default: // 'g'
            // General notation drops trailing zeros and chooses an exponent only for very large or
            // small values, so 0.5 stays "0.5" and 1e20 becomes "1E+020".
            end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                                precision > 0 ? precision : 15)
                      .ptr;
            end = WidenExponent(buffer, end);
            break;
        }
        AppendAscii(aSpec, buffer, end);
    }

    // Fixed notation with "," between groups of three integer digits.
    static char* FormatNumber(char* aBegin, char* aLimit, double aValue, int aPrecision) {
        // Without separators the longest value takes 329 bytes.
        char plain[400];
        char* plainEnd =
            std::to_chars(plain, plain + sizeof plain, aValue, std::chars_format::fixed, aPrecision)
                .ptr;
        const char* p = plain;
        char* out = aBegin;
        if (*p == '-') {
            *out++ = *p++;
        }
        const char* intEnd = p;
        while (intEnd != plainEnd && IsAsciiDigit(*intEnd)) {
            ++intEnd;
        }
        // left is the number of integer digits not yet written, including the current one. A comma
        // follows when a non-zero multiple of three remains: for 1234567 that is at left 7 and
        // left 4, giving "1,234,567".
        for (auto left = intEnd - p; p != intEnd; --left) {
            *out++ = *p++;
            if (left > 1 && (left - 1) % 3 == 0) {
                *out++ = ',';
            }
        }
        const auto rest = static_cast<std::size_t>(plainEnd - intEnd);
        if (out + rest <= aLimit) {
            std::memcpy(out, intEnd, rest);
            out += rest;
        }
        return out;
    }

    // "1.5e+00" becomes "1.5E+000": an upper-case E and at least three exponent digits.
    static char* WidenExponent(char* aBegin, char* aEnd) {
        char* e = std::find(aBegin, aEnd, 'e');
        // General notation often has no exponent, and such text is returned unchanged.
        if (e == aEnd) {
            return aEnd;
        }
        *e = 'E';
        char* digits = e + 2; // after the sign
        const auto count = aEnd - digits;
        if (count >= 3) {
            return aEnd;
        }
        // "e+07" has two exponent digits, so they move one place and a zero fills the gap. The
        // text may grow past aEnd, so the buffer must have spare room; memmove is needed because
        // the ranges overlap.
        const auto shift = 3 - count;
        std::memmove(digits + shift, digits, static_cast<std::size_t>(count));
        std::memset(digits, '0', static_cast<std::size_t>(shift));
        return aEnd + shift;
    }

    void ConvertPointer(const TSpec& aSpec, const TVarRec& aArg) {
        if (aArg.Kind() != TVarRec::vtPointer) {
            RaiseInvalid(fFormat);
        }
        auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(aArg.AsPointer()));
        char hex[16];
        // Filling from the last digit backwards leaves leading zeros in place, so the address has
        // sixteen digits whatever its value.
        for (int i = 15; i >= 0; --i) {
            hex[i] = "0123456789ABCDEF"[bits & 0xF];
            bits >>= 4;
        }
        AppendAscii(aSpec, hex, hex + sizeof hex);
    }
};

// Room for the usual row: the layout, every text argument and a number for each other one.
std::size_t EstimateLength(std::string_view aFormat, std::span<const TVarRec> aArgs) noexcept {
    // Used only to reserve capacity: widths are not counted, and a result longer than the estimate
    // simply makes the string grow.
    std::size_t length = aFormat.size();
    for (const TVarRec& arg : aArgs) {
        length += arg.Kind() == TVarRec::vtString ? arg.AsString().size() : 16;
    }
    return length;
}

// The usual message: text with "%d" and "%s" (and "%%") only, nothing between "%" and the
// letter. Written in place into room sized for it once, without a string append per piece;
// false (aResult as it was) for anything else, which the full formatter then formats from
// the start.
bool FormatPlainTo(std::string& aResult, std::string_view aFormat, std::span<const TVarRec> aArgs) {
    // Each argument is used at most once here, because explicit indexes are rejected, so one share
    // per argument is enough. cPadRoom is needed even without widths, since PutPadded stores its
    // 16 spaces for a padding of 0 too.
    std::size_t bound = aFormat.size() + cPadRoom;
    for (const TVarRec& arg : aArgs) {
        bound += arg.Kind() == TVarRec::vtString ? arg.AsString().size() : cIntegerRoom;
    }
    const std::size_t oldSize = aResult.size();
    aResult.resize(oldSize + bound);
    char* out = aResult.data() + oldSize;
    const char* const format = aFormat.data();
    const std::size_t size = aFormat.size();
    std::size_t next = 0;
    std::size_t pos = 0;
    for (;;) {
        // The test of pos avoids a search past the end, and a search without a hit is treated as a
        // "%" at the end of the layout.
        const void* found = pos < size ? std::memchr(format + pos, '%', size - pos) : nullptr;
        const std::size_t percent =
            found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - format)
                             : size;
        if (percent > pos) {
            std::memcpy(out, format + pos, percent - pos);
            out += percent - pos;
        }
        if (percent == size) {
            break;
        }
        // A lone "%" at the end is left to the full formatter, which ends the output there.
        if (percent + 1 == size) {
            aResult.resize(oldSize);
            return false;
        }
        // Lower-casing lets "%D" and "%S" through as well. A digit, "-" or "." in this place is
        // refused by AddPlainRoom below.
        const char letter = AsciiLower(format[percent + 1]);
        pos = percent + 2;
        if (letter == '%') {
            *out++ = '%';
            continue;
        }
        std::size_t room = 0;
        // The count is tested before the argument is read. room is thrown away, because bound
        // already includes this argument; the call only asks whether the piece is plain.
        if (next == aArgs.size() || !AddPlainRoom(letter, aArgs[next], cNone, room)) {
            aResult.resize(oldSize);
            return false;
        }
        out = PutPlain(out, letter, aArgs[next++], cNone, false);
    }
    aResult.resize(static_cast<std::size_t>(out - aResult.data()));
    return true;
}

} // namespace

// The layout and text arguments must not lie in aResult, whose buffer may move while they are
// still being read.
void FormatTo(std::string& aResult, std::string_view aFormat, std::span<const TVarRec> aArgs) {
    if (FormatPlainTo(aResult, aFormat, aArgs)) {
        return;
    }
    const std::size_t oldSize = aResult.size();
    aResult.reserve(oldSize + EstimateLength(aFormat, aArgs));
    try {
        TFormatter(aResult, aFormat, aArgs).Run();
    } catch (...) {
        // Drops what was appended before the failure, so the caller sees either the full text or
        // its old content.
        aResult.resize(oldSize);
        throw;
    }
}

std::string Format(std::string_view aFormat, std::span<const TVarRec> aArgs) {
    std::string result;
    FormatTo(result, aFormat, aArgs);
    return result;
}

std::string Format(std::string_view aFormat, std::initializer_list<TVarRec> aArgs) {
    // The list's elements live until the caller's full expression ends, so the span stays valid
    // for the whole call.
    return Format(aFormat, std::span<const TVarRec>(aArgs.begin(), aArgs.size()));
}

TCompiledFormat::TCompiledFormat(std::string aFormat) : fFormat(std::move(aFormat)) {
    std::string scratch;
    // This formatter only parses, so it gets no arguments and scratch stays empty. It views the
    // member fFormat rather than the parameter, which has been moved from.
    TFormatter parser(scratch, fFormat, {});
    std::size_t pos = 0;
    std::size_t nextArg = 0;
    auto literal = [this](std::size_t aOffset, std::size_t aLength) {
        if (aLength > 0) {
            // Literals are kept as offset and length, not as pointers, so they hold wherever the
            // string stores its characters.
            fPieces.push_back(TPiece{aOffset, aLength});
        }
    };
    while (pos < fFormat.size()) {
        const std::size_t percent = fFormat.find('%', pos);
        if (percent == std::string::npos) {
            literal(pos, fFormat.size() - pos);
            break;
        }
        literal(pos, percent - pos);
        pos = percent + 1;
        if (pos < fFormat.size() && fFormat[pos] == '%') {
            // The first of the two percent signs in the layout itself serves as the literal.
            literal(percent, 1);
            ++pos;
            continue;
        }
        TSpec specifier;
        bool usesArgs = false;
        if (!parser.ParseSpecAt(pos, specifier, nextArg, usesArgs)) {
            // The layout still counts as compiled, with the pieces found so far.
            break; // the output ends at a specifier without a letter
        }
        if (usesArgs) {
            // Leaving before fCompiled is set sends each later call to the uncompiled formatter,
            // so the pieces gathered so far are not used.
            return; // left to Format
        }
        TPiece piece;
        // ParseSpecAt may have moved nextArg to an explicit index, and the increment makes the
        // following specifier count on from it.
        piece.Arg = static_cast<int>(nextArg++);
        piece.Left = specifier.Left;
        piece.Width = specifier.Width;
        piece.Precision = specifier.Precision;
        piece.Letter = specifier.Letter;
        // An unknown letter does not fail here; the error is raised when formatting reaches the
        // piece.
        piece.Known = TFormatter::KnownLetter(specifier.Letter);
        fPieces.push_back(piece);
    }
    fCompiled = true;
    // Checks here what depends on the layout alone. Argument kinds differ from call to call, so
    // FormatDirect tests those itself.
    fDirect = std::all_of(fPieces.begin(), fPieces.end(), [](const TPiece& aPiece) {
        return aPiece.Arg < 0 || ((aPiece.Letter == 'd' || aPiece.Letter == 's') &&
                                  aPiece.Precision < 0 && aPiece.Width <= cMaxFormatWidth);
    });
    for (const TPiece& piece : fPieces) {
        fLiteralBytes += piece.Arg < 0 ? piece.Length : 0;
    }
}

bool TCompiledFormat::FormatDirect(std::string& aResult, std::span<const TVarRec> aArgs) const {
    // Sized once for the longest result the arguments allow, written in place, then trimmed:
    // rows are rendered for every log call, so no piece goes through a growing string.
    std::size_t bound = fLiteralBytes + cPadRoom;
    // This pass checks every argument before aResult is touched, so a refusal needs no cleanup.
    // For "[%5d]" with 42 the bound is 2 + 16 + 20 + 5 = 43 bytes, of which the result keeps 7.
    for (const TPiece& piece : fPieces) {
        if (piece.Arg < 0) {
            continue;
        }
        if (static_cast<std::size_t>(piece.Arg) >= aArgs.size() ||
            !AddPlainRoom(piece.Letter, aArgs[static_cast<std::size_t>(piece.Arg)], piece.Width,
                          bound)) {
            return false;
        }
    }
    const std::size_t oldSize = aResult.size();
    aResult.resize(oldSize + bound);
    char* const begin = aResult.data();
    char* out = begin + oldSize;
    for (const TPiece& piece : fPieces) {
        if (piece.Arg < 0) {
            // Pieces follow each other without gaps, which lets each one overwrite the surplus
            // spaces of the one before.
            out = PutBytes(out, fFormat.data() + piece.Offset, piece.Length);
            continue;
        }
        out = PutPlain(out, piece.Letter, aArgs[static_cast<std::size_t>(piece.Arg)], piece.Width,
                       piece.Left);
    }
    aResult.resize(static_cast<std::size_t>(out - begin));
    return true;
}

void TCompiledFormat::FormatTo(std::string& aResult, std::span<const TVarRec> aArgs) const {
    if (!fCompiled) {
        // The qualified name is needed because the member of the same name hides the free
        // function.
        platform::FormatTo(aResult, fFormat, aArgs);
        return;
    }
    // A refusal is not yet an error: a vtChar under "%s" is merely not plain and is converted
    // below, while a missing argument raises there.
    if (fDirect && FormatDirect(aResult, aArgs)) {
        return;
    }
    const std::size_t oldSize = aResult.size();
    aResult.reserve(oldSize + EstimateLength(fFormat, aArgs));
    TFormatter converter(aResult, fFormat, aArgs);
    try {
        for (const TPiece& piece : fPieces) {
            if (piece.Arg < 0) {
                aResult.append(fFormat, piece.Offset, piece.Length);
                continue;
            }
            // Tested piece by piece, so an error may come after earlier pieces were appended; the
            // handler below removes them.
            if (!piece.Known || static_cast<std::size_t>(piece.Arg) >= aArgs.size()) {
                RaiseInvalid(fFormat);
            }
            // Rebuilds what the parser found at construction, so the layout is not parsed again.
            TSpec specifier;
            specifier.Left = piece.Left;
            specifier.Width = piece.Width;
            specifier.Precision = piece.Precision;
            specifier.Letter = piece.Letter;
            converter.ConvertArg(specifier, aArgs[static_cast<std::size_t>(piece.Arg)]);
        }
    } catch (...) {
        aResult.resize(oldSize);
        throw;
    }
}

std::string IntToStr(std::int64_t aValue) {
    // The longest value, with its sign, takes 20 characters, so the conversion cannot run out of
    // room.
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, aValue).ptr;
    return std::string(digits, end);
}

} // namespace quillon::platform

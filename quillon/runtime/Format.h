#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/export.h"

namespace quillon::platform {

/// One argument of Format: an integer, a floating-point number, a text, a character, a
/// boolean or a pointer. Built implicitly, so a call reads Format("%d items", {42}).
/// A text argument refers to the caller's characters, which must outlive the call.
class QUILLON_API TVarRec {
public:
    /// What the argument holds.
    enum TKind : std::uint8_t {
        vtInteger,
        vtInt64,
        vtExtended,
        vtString,
        vtChar,
        vtBoolean,
        vtPointer
    };

    // 32-bit integers are kept as such: "u" and "x" then show their 32-bit pattern.
    /// An integer (vtInteger).
    constexpr TVarRec(int aValue) noexcept : fKind(vtInteger), fInt(aValue) {}
    /// An integer (vtInt64, so that it keeps its value).
    constexpr TVarRec(unsigned aValue) noexcept : fKind(vtInt64), fInt(aValue) {}
    /// An integer (vtInt64).
    constexpr TVarRec(long aValue) noexcept : fKind(vtInt64), fInt(aValue) {}
    /// An integer (vtInt64; past INT64_MAX it wraps).
    constexpr TVarRec(unsigned long aValue) noexcept
        : fKind(vtInt64), fInt(static_cast<std::int64_t>(aValue)) {}
    /// An integer (vtInt64).
    constexpr TVarRec(long long aValue) noexcept : fKind(vtInt64), fInt(aValue) {}
    /// An integer (vtInt64; past INT64_MAX it wraps).
    constexpr TVarRec(unsigned long long aValue) noexcept
        : fKind(vtInt64), fInt(static_cast<std::int64_t>(aValue)) {}
    /// An integer (vtInteger).
    constexpr TVarRec(short aValue) noexcept : fKind(vtInteger), fInt(aValue) {}
    /// An integer (vtInteger).
    constexpr TVarRec(unsigned short aValue) noexcept : fKind(vtInteger), fInt(aValue) {}
    /// A floating-point number (vtExtended).
    constexpr TVarRec(double aValue) noexcept : fKind(vtExtended), fDouble(aValue) {}
    /// A floating-point number (vtExtended).
    constexpr TVarRec(float aValue) noexcept : fKind(vtExtended), fDouble(aValue) {}
    /// A character (vtChar).
    constexpr TVarRec(char aValue) noexcept : fKind(vtChar), fChar(aValue) {}
    /// A boolean (vtBoolean).
    constexpr TVarRec(bool aValue) noexcept : fKind(vtBoolean), fInt(aValue ? 1 : 0) {}
    /// A text (vtString); the characters must outlive the call.
    constexpr TVarRec(std::string_view aValue) noexcept : fKind(vtString), fString(aValue) {}
    /// A text (vtString); null reads as empty.
    constexpr TVarRec(const char* aValue) noexcept
        : fKind(vtString), fString(aValue ? std::string_view(aValue) : std::string_view()) {}
    /// A text (vtString); the string must outlive the call.
    TVarRec(const std::string& aValue) noexcept : fKind(vtString), fString(aValue) {}
    /// A pointer (vtPointer).
    constexpr TVarRec(const void* aValue) noexcept : fKind(vtPointer), fPointer(aValue) {}

    /// What the argument holds.
    constexpr TKind Kind() const noexcept { return fKind; }
    /// The integer value (vtInteger, vtInt64, vtBoolean).
    constexpr std::int64_t AsInt64() const noexcept { return fInt; }
    /// The floating-point value (vtExtended).
    constexpr double AsDouble() const noexcept { return fDouble; }
    /// The text (vtString).
    constexpr std::string_view AsString() const noexcept { return fString; }
    /// The character (vtChar).
    constexpr char AsChar() const noexcept { return fChar; }
    /// The pointer (vtPointer).
    constexpr const void* AsPointer() const noexcept { return fPointer; }

private:
    TKind fKind;
    union {
        std::int64_t fInt;
        double fDouble;
        char fChar;
        const void* fPointer;
    };
    std::string_view fString;
};

/// The largest width or precision that Format accepts.
inline constexpr int cMaxFormatWidth = 1'048'576;

/// Fills a layout with arguments. The layout is copied character by character except for
/// specifiers: "%" [index ":"] ["-"] [width] ["." precision] letter.
/// - "%%" prints "%". The index counts from 0; without one a specifier takes the argument
///   after the previous specifier's. "-" pads on the right, otherwise on the left, with
///   spaces up to the width (counted in characters); nothing is ever cut by the width.
/// - The precision is a minimum digit count, zero-padded after any sign, for d, u and x
///   (ignored above 16) and a maximum character count for s (never splitting a character).
/// - d signed decimal, u unsigned decimal, x upper-case hexadecimal (32-bit arguments show
///   their 32-bit pattern under u and x), s text (or a character), f e g n floating point,
///   p pointer; the letter may be upper or lower case. "*" takes a width or precision from
///   the next argument, which must be an integer (a negative one counts as none).
/// - f fixed (2 decimals unless a precision is given), n the same with "," between thousands,
///   e scientific and g general (15 significant digits unless a precision is given), with
///   "E+000" exponents; p the pointer as 16 hexadecimal digits. d, u and x also take a
///   boolean (0 or 1).
/// - Text is UTF-8: widths and precisions count code points, and a broken sequence (a byte
///   that starts none, or the longest start of one that breaks off) counts as one character,
///   the one U+FFFD that an encoding writes for it, and is copied unchanged.
/// - Widths and precisions go up to cMaxFormatWidth (1,048,576); a larger one, written or
///   taken from an argument, raises EConvertError instead of asking for that much memory.
/// - A specifier that does not end in a letter ends the output there; a lone "%" at the end
///   is dropped.
/// A conversion that does not fit its argument, an unknown letter or an index past the last
/// argument raises EConvertError.
QUILLON_API std::string Format(std::string_view aFormat, std::span<const TVarRec> aArgs);
QUILLON_API std::string Format(std::string_view aFormat, std::initializer_list<TVarRec> aArgs);
/// Format appending to aResult, for callers that reuse a buffer. On an error aResult is left
/// as it was.
QUILLON_API void FormatTo(std::string& aResult, std::string_view aFormat,
                          std::span<const TVarRec> aArgs);

/// A layout parsed once, for a layout that is filled many times: FormatTo fills it exactly as
/// Format would, errors included, without parsing it again.
class QUILLON_API TCompiledFormat {
public:
    /// Parses aFormat; raises EConvertError as Format would for a bad one.
    explicit TCompiledFormat(std::string aFormat = {});

    /// The layout as given.
    const std::string& Text() const noexcept { return fFormat; }
    /// Format(Text(), aArgs), appended to aResult.
    void FormatTo(std::string& aResult, std::span<const TVarRec> aArgs) const;

private:
    struct TPiece {
        std::size_t Offset = 0; ///< literal text: where it starts in fFormat
        std::size_t Length = 0;
        int Arg = -1; ///< a specifier: the argument it takes; -1 for literal text
        bool Left = false;
        int Width = -1;
        int Precision = -1;
        char Letter = 0;
        bool Known = false; ///< a conversion letter; an unknown one raises when it is reached
    };

    /// The pieces written straight into the result; false when some other path is needed.
    bool FormatDirect(std::string& aResult, std::span<const TVarRec> aArgs) const;

    std::string fFormat;
    std::vector<TPiece> fPieces;
    std::size_t fLiteralBytes = 0;
    bool fCompiled = false; ///< false: a layout that only Format itself handles ("*")
    bool fDirect = false;   ///< only literal text and "d" or "s" without a precision
};

/// Decimal text of an integer.
QUILLON_API std::string IntToStr(std::int64_t aValue);

} // namespace quillon::platform

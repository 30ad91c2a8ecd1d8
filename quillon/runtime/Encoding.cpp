/*
 * Encodes UTF-8 text as UTF-8 or UTF-16 in two local classes and leaves other code sets to
 * MakeCodeSetEncoding. Code set names are compared in a normalized form, so spelling variants meet
 * in one table that also supplies the code page numbers. The static accessors hand out shared
 * instances, while ForCodeSet builds a new object that the caller owns. Encode appends to the
 * caller's buffer and changes nothing in the encoding itself, which is why one const instance can
 * serve many callers.
 */
#include "quillon/runtime/Encoding.h"

#include <cstdint>
#include <cstring>

#include "quillon/platform/Chars.h"
#include "quillon/platform/Utf8.h"
#include "quillon/runtime/CodeSet.h"

namespace quillon::platform {

namespace {

// The preamble flag changes only what Preamble returns; Encode, the name and the code page are the
// same with and without it.
class TUtf8Encoding final : public TEncoding {
public:
    explicit TUtf8Encoding(bool aPreamble) noexcept : fPreamble(aPreamble) {}
    std::string_view Preamble() const noexcept override { return fPreamble ? "\xEF\xBB\xBF" : ""; }
    int CodePage() const noexcept override { return 65001; }
    std::string_view Name() const noexcept override { return "UTF-8"; }
    bool KeepsValidUtf8() const noexcept override { return true; }

    // Valid text is copied in runs as long as possible; only broken pieces are replaced.
    void Encode(std::string_view aUtf8, std::string& aBytes) const override {
        // runStart is the first byte not yet copied and pos the scan position. For "a", 0xFF, "b"
        // the scan stops at 1, appends "a" and the replacement, moves runStart to 2, and the
        // append after the loop adds "b".
        std::size_t runStart = 0;
        std::size_t pos = 0;
        while ((pos = AsciiRunEnd(aUtf8, pos)) < aUtf8.size()) {
            const TUtf8Step step = DecodeUtf8(aUtf8, pos);
            if (!step.Valid) {
                aBytes.append(aUtf8.substr(runStart, pos - runStart));
                aBytes.append(cReplacementUtf8);
                runStart = pos + step.Length;
            }
            pos += step.Length;
        }
        aBytes.append(aUtf8.substr(runStart));
    }

private:
    bool fPreamble;
};

class TUtf16Encoding final : public TEncoding {
public:
    explicit TUtf16Encoding(bool aBigEndian) noexcept : fBigEndian(aBigEndian) {}

    std::string_view Preamble() const noexcept override {
        // The views take their length from the terminating zero, which works because neither byte
        // order mark contains a zero byte.
        return fBigEndian ? std::string_view("\xFE\xFF") : std::string_view("\xFF\xFE");
    }
    int CodePage() const noexcept override { return fBigEndian ? 1201 : 1200; }
    std::string_view Name() const noexcept override { return fBigEndian ? "UTF-16BE" : "UTF-16LE"; }

    void Encode(std::string_view aUtf8, std::string& aBytes) const override {
        // At most two bytes of output per byte of input: size once, trim at the end.
        const std::size_t start = aBytes.size();
        // ASCII is the worst case, with one byte becoming two. Two-byte and three-byte sequences
        // also give two bytes, and a four-byte sequence gives a surrogate pair of four.
        aBytes.resize(start + 2 * aUtf8.size());
        char* out = aBytes.data() + start;
        std::size_t pos = 0;
        while (pos < aUtf8.size()) {
            const auto byte = static_cast<unsigned char>(aUtf8[pos]);
            if (IsAsciiByte(byte)) {
                out = PutUnit(out, byte);
                ++pos;
                continue;
            }
            const TUtf8Step step = DecodeUtf8(aUtf8, pos);
            pos += step.Length;
            // Valid is not tested here: the code point that DecodeUtf8 reports for a broken
            // sequence is written like any other.
            if (step.CodePoint < 0x10000) {
                out = PutUnit(out, static_cast<std::uint16_t>(step.CodePoint));
            } else {
                // A surrogate pair carries 20 bits, ten in each half. U+1F600 gives offset 0xF600,
                // so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
                const char32_t offset = step.CodePoint - 0x10000;
                out = PutUnit(out, static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
                out = PutUnit(out, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)));
            }
        }
        aBytes.resize(static_cast<std::size_t>(out - aBytes.data()));
    }

private:
    // Splitting the unit by shifts makes the result independent of the machine's own byte order:
    // U+20AC becomes 20 AC in big-endian and AC 20 in little-endian form.
    char* PutUnit(char* aOut, std::uint16_t aUnit) const noexcept {
        const auto high = static_cast<char>(aUnit >> 8);
        const auto low = static_cast<char>(aUnit & 0xFF);
        aOut[0] = fBigEndian ? high : low;
        aOut[1] = fBigEndian ? low : high;
        return aOut + 2;
    }

    bool fBigEndian;
};

// Drops hyphens, underscores and spaces and raises ASCII letters, so "iso_8859-1" becomes
// "ISO88591". Dots stay, as the first table entry of CodePageOf needs.
std::string NormalizedCodeSet(std::string_view aCodeSet) {
    std::string result;
    for (char c : aCodeSet) {
        if (c == '-' || c == '_' || c == ' ') {
            continue;
        }
        result += AsciiUpper(c);
    }
    return result;
}

bool IsUtf8CodeSet(std::string_view aCodeSet) {
    return NormalizedCodeSet(aCodeSet) == "UTF8";
}

constexpr int cAsciiCodePage = 20127;

} // namespace

int CodePageOf(std::string_view aCodeSet) {
    struct TEntry {
        std::string_view Name;
        int CodePage;
    };
    // Names must stand here in normalized form; an entry with a lower-case letter or a hyphen
    // would never match.
    static constexpr TEntry cTable[] = {
        {"ANSIX3.41968", cAsciiCodePage},
        {"ASCII", cAsciiCodePage},
        {"USASCII", cAsciiCodePage},
        {"ISO88591", 28591},
        {"ISO88592", 28592},
        {"ISO88593", 28593},
        {"ISO88594", 28594},
        {"ISO88595", 28595},
        {"ISO88596", 28596},
        {"ISO88597", 28597},
        {"ISO88598", 28598},
        {"ISO88599", 28599},
        {"ISO885913", 28603},
        {"ISO885915", 28605},
        {"CP1250", 1250},
        {"CP1251", 1251},
        {"CP1252", 1252},
        {"CP1253", 1253},
        {"CP1254", 1254},
        {"CP1255", 1255},
        {"CP1256", 1256},
        {"CP1257", 1257},
        {"CP1258", 1258},
        {"KOI8R", 20866},
        {"KOI8U", 21866},
        {"EUCJP", 51932},
        {"SHIFTJIS", 932},
        {"SJIS", 932},
        {"EUCKR", 51949},
        {"GB2312", 936},
        {"GBK", 936},
        {"GB18030", 54936},
        {"BIG5", 950},
        {"BIG5HKSCS", 951},
        {"TIS620", 874},
        {"CP874", 874},
    };
    const std::string name = NormalizedCodeSet(aCodeSet);
    for (const TEntry& entry : cTable) {
        if (entry.Name == name) {
            return entry.CodePage;
        }
    }
    if (name.starts_with("WINDOWS")) {
        // "windows-1252" is looked up again as "CP1252". The new name starts with "CP", so the
        // recursion ends after one step.
        return CodePageOf("CP" + name.substr(7));
    }
    return 0;
}

// The shared instances are made on first use and never destroyed: a writer that is released
// at static destruction (a global one, say) still encodes its last rows with them.

const TEncoding& TEncoding::UTF8() {
    static const TEncoding& instance = *new TUtf8Encoding(true);
    return instance;
}

const TEncoding& TEncoding::UTF8WithoutPreamble() {
    static const TEncoding& instance = *new TUtf8Encoding(false);
    return instance;
}

const TEncoding& TEncoding::Unicode() {
    static const TEncoding& instance = *new TUtf16Encoding(false);
    return instance;
}

const TEncoding& TEncoding::BigEndianUnicode() {
    static const TEncoding& instance = *new TUtf16Encoding(true);
    return instance;
}

const TEncoding& TEncoding::Default() {
    // The lambda runs once, so the code set found by the first call holds for the rest of the
    // process.
    static const TEncoding& instance = []() -> const TEncoding& {
        std::string codeSet = UserCodeSet();
        // The C/POSIX locale of services and containers says ASCII, which would turn every
        // other character into '?'; like current language runtimes, take it as UTF-8.
        if (IsUtf8CodeSet(codeSet) || CodePageOf(codeSet) == cAsciiCodePage) {
            return UTF8();
        }
        // release gives up ownership on purpose, so this instance is never destroyed either.
        return *MakeCodeSetEncoding(std::move(codeSet)).release();
    }();
    return instance;
}

// Unlike Default, an ASCII code set is not taken as UTF-8 here.
std::unique_ptr<TEncoding> TEncoding::ForCodeSet(std::string_view aCodeSet) {
    if (IsUtf8CodeSet(aCodeSet)) {
        return std::make_unique<TUtf8Encoding>(true);
    }
    return MakeCodeSetEncoding(std::string(aCodeSet));
}

} // namespace quillon::platform

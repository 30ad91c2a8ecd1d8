// Fuzzes the text encoders. Input: any bytes, taken as (possibly broken) UTF-8 text.
//
// Properties: every encoder appends to what its buffer holds; UTF-8 output is well-formed
// and equals valid input; UTF-16 output decodes to the same characters as the UTF-8 output
// and big-endian is little-endian with its byte pairs swapped; the code set encoders keep
// ASCII as it is.

#include <cstdint>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "quillon/runtime/Encoding.h"

using namespace quillon;
using quillon::fuzz::IsValidUtf8;
using quillon::fuzz::Require;

namespace {

// Starts the buffer with three bytes, so an encoder that clears or overwrites it fails the check,
// and strips them again so that callers compare the encoder's own bytes.
std::string Encoded(const platform::TEncoding& aEncoding, std::string_view aText) {
    std::string bytes = "pre";
    aEncoding.Encode(aText, bytes);
    Require(bytes.starts_with("pre"), "Encode appends");
    return bytes.substr(3);
}

/// UTF-16 little-endian back to UTF-8; false on an unpaired surrogate.
bool Utf16LeToUtf8(std::string_view aBytes, std::string& aText) {
    // Reads the low byte first; the casts through unsigned char keep bytes from 0x80 up from being
    // sign-extended. aBytes must have an even size, which the caller checks beforehand.
    const auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(aBytes[i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(aBytes[i + 1])) << 8;
    };
    for (std::size_t i = 0; i < aBytes.size(); i += 2) {
        std::uint32_t codePoint = unit(i);
        // A low surrogate met here has no partner, because the pair branch below steps over its
        // second unit.
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
            return false;
        }
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            // The size test comes first: it keeps unit(i + 2) from reading past the end when a
            // high surrogate is the last unit.
            if (i + 3 >= aBytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF) {
                return false;
            }
            // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600, written
            // below as F0 9F 98 80.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        }
        if (codePoint < 0x80) {
            aText += static_cast<char>(codePoint);
        } else if (codePoint < 0x800) {
            aText += static_cast<char>(0xC0 | codePoint >> 6);
            aText += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            aText += static_cast<char>(0xE0 | codePoint >> 12);
            aText += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
            aText += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else {
            aText += static_cast<char>(0xF0 | codePoint >> 18);
            aText += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
            aText += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
            aText += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
    }
    return true;
}

bool IsAscii(std::string_view aText) {
    for (const char c : aText) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    static const std::unique_ptr<platform::TEncoding> cLatin1 =
        platform::TEncoding::ForCodeSet("ISO-8859-1");
    const std::string_view text(reinterpret_cast<const char*>(aData), aSize);

    const std::string utf8 = Encoded(platform::TEncoding::UTF8(), text);
    Require(IsValidUtf8(utf8), "UTF-8 output is well-formed");
    // Broken input only has to come out well-formed; valid input pins the exact bytes.
    if (IsValidUtf8(text)) {
        Require(utf8 == text, "valid UTF-8 is copied unchanged");
    }

    const std::string le = Encoded(platform::TEncoding::Unicode(), text);
    const std::string be = Encoded(platform::TEncoding::BigEndianUnicode(), text);
    // Checked before the bytes are read in pairs: an odd or a differing size would take the loop
    // and Utf16LeToUtf8 past the end.
    Require(le.size() % 2 == 0 && le.size() == be.size(), "UTF-16 output is whole units");
    for (std::size_t i = 0; i < le.size(); i += 2) {
        Require(le[i] == be[i + 1] && le[i + 1] == be[i], "big-endian swaps each unit");
    }
    std::string decoded;
    Require(Utf16LeToUtf8(le, decoded), "UTF-16 output has no unpaired surrogate");
    // Holds for broken input too, so both encoders must put the same characters in place of the
    // same broken bytes.
    Require(decoded == utf8, "UTF-16 holds the characters of the UTF-8 output");

    const std::string latin1 = Encoded(*cLatin1, text);
    const std::string system = Encoded(platform::TEncoding::Default(), text);
    // For other text these two encoders are only held to appending, which Encoded checks.
    if (IsAscii(text)) {
        Require(latin1 == text, "Latin-1 keeps ASCII");
        Require(system == text, "the system code set keeps ASCII");
    }
    return 0;
}

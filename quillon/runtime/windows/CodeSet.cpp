#include "quillon/runtime/CodeSet.h"

#include <windows.h>

#include "quillon/platform/Chars.h"
#include "quillon/platform/Utf8.h"
#include "quillon/platform/windows/Win32Text.h"
#include "quillon/runtime/Encoding.h"

namespace quillon::platform {

namespace {

constexpr unsigned cUtf8CodePage = 65001;
constexpr unsigned cAsciiCodePage = 20127;

/// The code page of a name: a known code set, or "CP" and its number.
unsigned CodePageNumber(std::string_view aCodeSet) {
    if (const int known = CodePageOf(aCodeSet); known > 0) {
        return static_cast<unsigned>(known);
    }
    std::string_view digits = aCodeSet;
    if (digits.size() > 2 && AsciiUpper(digits[0]) == 'C' && AsciiUpper(digits[1]) == 'P') {
        digits.remove_prefix(2);
    }
    unsigned number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || number > 100'000) {
            return 0;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

/// A code page of the system converted through WideCharToMultiByte, which maps a character
/// the code page lacks to its best fit, or to '?'.
class TCodePageEncoding final : public TEncoding {
public:
    explicit TCodePageEncoding(std::string aCodeSet)
        : fName(std::move(aCodeSet)), fCodePage(CodePageNumber(fName)),
          fValid(fCodePage != 0 && ::IsValidCodePage(fCodePage) != 0) {}

    std::string_view Preamble() const noexcept override { return {}; }
    int CodePage() const noexcept override { return static_cast<int>(fCodePage); }
    std::string_view Name() const noexcept override { return fName; }

    void Encode(std::string_view aUtf8, std::string& aBytes) const override {
        if (!fValid) {
            AppendAsciiOnly(aUtf8, aBytes); // no converter
            return;
        }
        if (AsciiRunEnd(aUtf8, 0) == aUtf8.size() && fCodePage < 50000) {
            aBytes.append(aUtf8); // the single- and double-byte code pages keep ASCII
            return;
        }
        const std::wstring wide = Widen(aUtf8); // broken UTF-8 is U+FFFD from here on
        if (wide.empty()) {
            return;
        }
        const int wideSize = static_cast<int>(wide.size());
        const int count = ::WideCharToMultiByte(fCodePage, 0, wide.data(), wideSize, nullptr, 0,
                                                nullptr, nullptr);
        if (count <= 0) {
            AppendAsciiOnly(aUtf8, aBytes); // no converter
            return;
        }
        const std::size_t start = aBytes.size();
        aBytes.resize(start + static_cast<std::size_t>(count));
        ::WideCharToMultiByte(fCodePage, 0, wide.data(), wideSize, aBytes.data() + start, count,
                              nullptr, nullptr);
    }

private:
    std::string fName;
    unsigned fCodePage;
    bool fValid;
};

} // namespace

std::string UserCodeSet() {
    const unsigned codePage = ::GetACP();
    if (codePage == cUtf8CodePage) {
        return "UTF-8";
    }
    if (codePage == cAsciiCodePage) {
        return "US-ASCII";
    }
    return "CP" + std::to_string(codePage);
}

std::unique_ptr<TEncoding> MakeCodeSetEncoding(std::string aCodeSet) {
    return std::make_unique<TCodePageEncoding>(std::move(aCodeSet));
}

} // namespace quillon::platform

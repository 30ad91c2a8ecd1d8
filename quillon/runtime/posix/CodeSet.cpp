#include "quillon/runtime/CodeSet.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

#include "quillon/platform/Utf8.h"
#include "quillon/platform/posix/Locale.h"
#include "quillon/runtime/Encoding.h"

namespace quillon::platform {

namespace {

/// A locale code set converted through iconv with transliteration. One converter serves
/// every thread, so conversions take turns; plain ASCII text bypasses it when the code set
/// keeps ASCII as it is.
class TCodeSetEncoding final : public TEncoding {
public:
    explicit TCodeSetEncoding(std::string aCodeSet)
        : fName(std::move(aCodeSet)), fCodePage(CodePageOf(fName)),
          fLocale(TLocale::User(LC_CTYPE_MASK)),
          fConverter(::iconv_open((fName + "//TRANSLIT").c_str(), "UTF-8")) {
        if (!HasConverter()) {
            return;
        }
        std::string ascii;
        for (int c = 1; c < 0x80; ++c) {
            ascii += static_cast<char>(c);
        }
        std::string converted;
        Convert(ascii, converted);
        fKeepsAscii = converted == ascii;
        converted.clear();
        Convert("?", converted);
        fQuestionMark = converted.empty() ? "?" : converted;
        converted.clear();
        Convert(cReplacementUtf8, converted);
        fReplacement = converted.empty() ? fQuestionMark : converted;
    }

    ~TCodeSetEncoding() override {
        if (HasConverter()) {
            ::iconv_close(fConverter);
        }
    }

    std::string_view Preamble() const noexcept override { return {}; }
    int CodePage() const noexcept override { return fCodePage; }
    std::string_view Name() const noexcept override { return fName; }

    void Encode(std::string_view aUtf8, std::string& aBytes) const override {
        if (!HasConverter()) {
            AppendAsciiOnly(aUtf8, aBytes); // no converter
            return;
        }
        if (fKeepsAscii) {
            if (AsciiRunEnd(aUtf8, 0) == aUtf8.size()) {
                aBytes.append(aUtf8);
                return;
            }
        }
        std::lock_guard<std::mutex> lock(fMutex);
        Convert(aUtf8, aBytes);
    }

private:
    bool HasConverter() const noexcept {
        // iconv_open's failure value is (iconv_t)-1.
        return fConverter != reinterpret_cast<iconv_t>(-1); // NOLINT(performance-no-int-to-ptr)
    }

    // Runs iconv over the whole text. A character the code set cannot show becomes '?',
    // broken UTF-8 becomes U+FFFD (or '?' where the code set lacks it). Transliteration
    // follows the user's locale, selected for this thread only while converting.
    void Convert(std::string_view aUtf8, std::string& aBytes) const {
        const TThreadLocale useLocale(fLocale);
        ::iconv(fConverter, nullptr, nullptr, nullptr, nullptr);
        std::size_t used = aBytes.size();
        aBytes.resize(used + aUtf8.size() + 16);
        char* in = const_cast<char*>(aUtf8.data());
        std::size_t inLeft = aUtf8.size();
        for (;;) {
            char* out = aBytes.data() + used;
            std::size_t outLeft = aBytes.size() - used;
            // Once the input is used up, one more call puts out any closing shift sequence.
            const bool closing = inLeft == 0;
            const std::size_t result = closing
                                           ? ::iconv(fConverter, nullptr, nullptr, &out, &outLeft)
                                           : ::iconv(fConverter, &in, &inLeft, &out, &outLeft);
            const int error = errno;
            used = static_cast<std::size_t>(out - aBytes.data());
            if (result != static_cast<std::size_t>(-1)) {
                if (closing) {
                    break;
                }
                continue;
            }
            if (error == E2BIG) {
                aBytes.resize(aBytes.size() * 2 + 16);
                continue;
            }
            if (closing) {
                break;
            }
            // EILSEQ or EINVAL: skip one character of the input and put a stand-in.
            const TUtf8Step step = DecodeUtf8(std::string_view(in, inLeft), 0);
            const std::string& standIn = step.Valid ? fQuestionMark : fReplacement;
            if (aBytes.size() - used < standIn.size()) {
                aBytes.resize(aBytes.size() * 2 + standIn.size());
            }
            aBytes.replace(used, standIn.size(), standIn);
            used += standIn.size();
            in += step.Length;
            inLeft -= step.Length;
        }
        aBytes.resize(used);
    }

    std::string fName;
    int fCodePage;
    TLocale fLocale;
    iconv_t fConverter;
    bool fKeepsAscii = false;
    std::string fQuestionMark = "?";
    std::string fReplacement = "?";
    mutable std::mutex fMutex;
};

} // namespace

std::string UserCodeSet() {
    const std::string codeSet = TLocale::User(LC_CTYPE_MASK).Info(CODESET);
    return !codeSet.empty() ? codeSet : "ANSI_X3.4-1968";
}

std::unique_ptr<TEncoding> MakeCodeSetEncoding(std::string aCodeSet) {
    return std::make_unique<TCodeSetEncoding>(std::move(aCodeSet));
}

} // namespace quillon::platform

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillon/export.h"

namespace quillon::platform {

/// A text encoding: turns UTF-8 text into the bytes of a file.
///
/// The shared instances live as long as the process; nobody frees them. They may be used from
/// several threads at once. Invalid UTF-8 input never fails: each broken sequence is encoded
/// as U+FFFD.
class QUILLON_API TEncoding {
public:
    TEncoding() = default;
    TEncoding(const TEncoding&) = delete;
    TEncoding& operator=(const TEncoding&) = delete;
    virtual ~TEncoding() = default;

    /// UTF-8, code page 65001, preamble EF BB BF.
    static const TEncoding& UTF8();
    /// UTF-8 without a preamble, for files that tools read line by line (JSON Lines).
    static const TEncoding& UTF8WithoutPreamble();
    /// UTF-16 little-endian, code page 1200, preamble FF FE.
    static const TEncoding& Unicode();
    /// UTF-16 big-endian, code page 1201, preamble FE FF.
    static const TEncoding& BigEndianUnicode();
    /// The system code page: the code set of the user's locale (LC_ALL, LC_CTYPE, LANG),
    /// read without changing the process's locale. A UTF-8 code set is code page 65001 and
    /// is the UTF8 instance itself, preamble included; so is an ASCII code set (the C and
    /// POSIX locales), which could not show any other character. Any other code set has no
    /// preamble and
    /// converts a character it lacks into its nearest equivalent where one is known,
    /// otherwise into '?'.
    static const TEncoding& Default();

    /// An encoding for a named code set (as iconv names it, e.g. "ISO-8859-1"), converting as
    /// Default does for a locale with that code set; a UTF-8 code set behaves as UTF8. A code
    /// set unknown to the system keeps ASCII and turns every other character into '?'.
    static std::unique_ptr<TEncoding> ForCodeSet(std::string_view aCodeSet);

    /// The bytes written at the start of an empty file; may be empty.
    virtual std::string_view Preamble() const noexcept = 0;
    /// Appends the encoded form of aUtf8 to aBytes.
    virtual void Encode(std::string_view aUtf8, std::string& aBytes) const = 0;
    /// The Windows code page number (65001, 1200, 1201, 1252, 28591, ...); 0 when the code
    /// set has none.
    virtual int CodePage() const noexcept = 0;
    /// The encoding's name, e.g. "UTF-8" or the locale's code set.
    virtual std::string_view Name() const noexcept = 0;
    /// Whether Encode leaves valid UTF-8 exactly as it is (UTF-8 itself), so that text can be
    /// encoded where it lies.
    virtual bool KeepsValidUtf8() const noexcept { return false; }
};

} // namespace quillon::platform

#pragma once

// Locales of the platform layer: the user's locale is read through a locale object of its
// own, never by changing the process's global locale.

#include <langinfo.h>
#include <locale.h>
#include <string>

namespace quillon::platform {

/// Owns a locale_t (possibly none).
class TLocale {
public:
    /// The categories aMask of the locale aName ("" is the user's); none when not installed.
    TLocale(int aMask, const char* aName) noexcept;
    TLocale(const TLocale&) = delete;
    TLocale& operator=(const TLocale&) = delete;
    ~TLocale();

    /// The categories aMask of the user's locale, or of "C" when the user's is not installed.
    static TLocale User(int aMask) noexcept;

    locale_t Get() const noexcept { return fLocale; }
    explicit operator bool() const noexcept { return fLocale != locale_t{}; }
    /// nl_langinfo of this locale; empty when it has none or there is no locale.
    std::string Info(nl_item aItem) const;

    TLocale(TLocale&& aOther) noexcept : fLocale(aOther.fLocale) { aOther.fLocale = locale_t{}; }
    TLocale& operator=(TLocale&&) = delete;

private:
    explicit TLocale(locale_t aLocale) noexcept : fLocale(aLocale) {}
    locale_t fLocale;
};

/// Selects a locale for the calling thread for as long as it lives (nothing without one).
class TThreadLocale {
public:
    explicit TThreadLocale(const TLocale& aLocale) noexcept
        : fPrevious(aLocale ? ::uselocale(aLocale.Get()) : locale_t{}) {}
    TThreadLocale(const TThreadLocale&) = delete;
    TThreadLocale& operator=(const TThreadLocale&) = delete;
    ~TThreadLocale() {
        if (fPrevious != locale_t{}) {
            ::uselocale(fPrevious);
        }
    }

private:
    locale_t fPrevious;
};

} // namespace quillon::platform

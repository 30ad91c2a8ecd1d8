/*
 * Creates, queries and frees locale objects, leaving the process's global locale untouched.
 */
#include "quillon/platform/posix/Locale.h"

namespace quillon::platform {

TLocale::TLocale(int aMask, const char* aName) noexcept
    : fLocale(::newlocale(aMask, aName, locale_t{})) {}

TLocale::~TLocale() {
    if (fLocale != locale_t{}) {
        ::freelocale(fLocale);
    }
}

TLocale TLocale::User(int aMask) noexcept {
    locale_t result = ::newlocale(aMask, "", locale_t{});
    // The private constructor takes over the handle, so the returned object frees it.
    return TLocale(result != locale_t{} ? result : ::newlocale(aMask, "C", locale_t{}));
}

std::string TLocale::Info(nl_item aItem) const {
    if (fLocale == locale_t{}) {
        return {};
    }
    const char* text = ::nl_langinfo_l(aItem, fLocale);
    // Copied because the text may not outlive the locale or a later call.
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace quillon::platform

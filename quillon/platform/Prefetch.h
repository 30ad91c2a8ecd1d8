#pragma once

// Fetching memory ahead of its use.

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace quillon::platform {

/// Starts bringing the cache line at aAddress to this core, to be written: a line that
/// another core wrote last then arrives owned, not first shared and then taken over.
/// Only a hint: it never faults, whatever aAddress is.
inline void PrefetchForWrite(const void* aAddress) noexcept {
#if defined(__x86_64__)
    // PREFETCHW, also where the compiler's target leaves it out (__builtin_prefetch then
    // gives a plain read prefetch); processors without it execute it as a no-op.
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(aAddress)));
#elif defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
    _m_prefetchw(aAddress);
#elif defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(aAddress, 1);
#else
    static_cast<void>(aAddress);
#endif
}

/// Starts bringing the cache line at aAddress to this core, to be read. Only a hint.
inline void Prefetch(const void* aAddress) noexcept {
#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
    _mm_prefetch(static_cast<const char*>(aAddress), _MM_HINT_T0);
#elif defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(aAddress, 0);
#else
    static_cast<void>(aAddress);
#endif
}

} // namespace quillon::platform

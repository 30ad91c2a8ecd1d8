#pragma once

// Fetching memory ahead of its use.

namespace quillon::platform {

/// Starts bringing the cache line at aAddress to this core, to be written: a line that
/// another core wrote last then arrives owned, not first shared and then taken over.
/// Only a hint: it never faults, whatever aAddress is.
inline void PrefetchForWrite(const void* aAddress) noexcept {
#if defined(__x86_64__)
    // PREFETCHW, also where the compiler's target leaves it out (__builtin_prefetch then
    // gives a plain read prefetch); processors without it execute it as a no-op.
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(aAddress)));
#else
    __builtin_prefetch(aAddress, 1);
#endif
}

/// Starts bringing the cache line at aAddress to this core, to be read. Only a hint.
inline void Prefetch(const void* aAddress) noexcept {
    __builtin_prefetch(aAddress, 0);
}

} // namespace quillon::platform

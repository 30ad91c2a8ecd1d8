#pragma once

// QUILLON_ASSERT(condition, "why it must hold"): checks an internal invariant in builds
// without NDEBUG (Debug, and the sanitizer builds made from it); compiles to nothing, and
// evaluates nothing, otherwise. A broken invariant is a bug of the library: it names itself
// on standard error and aborts, where a debugger or a sanitizer report catches it.

#ifdef NDEBUG
#define QUILLON_ASSERT(aCondition, aWhy) static_cast<void>(0)
#else
#include <cstdio>
#include <cstdlib>
#define QUILLON_ASSERT(aCondition, aWhy)                                                           \
    ((aCondition) ? static_cast<void>(0)                                                           \
                  : ::quillon::internal::AssertFailed(#aCondition, aWhy, __FILE__, __LINE__))

namespace quillon::internal {

[[noreturn]] inline void AssertFailed(const char* aCondition, const char* aWhy, const char* aFile,
                                      int aLine) noexcept {
    std::fprintf(stderr, "quillon: invariant broken at %s:%d: %s (%s)\n", aFile, aLine, aCondition,
                 aWhy);
    std::abort();
}

} // namespace quillon::internal
#endif

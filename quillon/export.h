#pragma once

// Marks the library's public interface. A shared build hides every other symbol.

#if defined(__GNUC__) || defined(__clang__)
#define QUILLON_API __attribute__((visibility("default")))
#else
#define QUILLON_API
#endif

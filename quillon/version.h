#pragma once

// The library's version; the build reads it from here.

#define QUILLON_VERSION_MAJOR 0
#define QUILLON_VERSION_MINOR 3
#define QUILLON_VERSION_PATCH 0

/// MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in the preprocessor.
#define QUILLON_VERSION                                                                            \
    (QUILLON_VERSION_MAJOR * 10000 + QUILLON_VERSION_MINOR * 100 + QUILLON_VERSION_PATCH)

#pragma once

// Moved to quillon/runtime/Format.h; this path forwards to it for one release.

#include "quillon/runtime/Format.h"

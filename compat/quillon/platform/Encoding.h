#pragma once

// Moved to quillon/runtime/Encoding.h; this path forwards to it for one release.

#include "quillon/runtime/Encoding.h"

#pragma once

// Moved to quillon/runtime/DateTime.h; this path forwards to it for one release.

#include "quillon/runtime/DateTime.h"

#pragma once

// Moved to quillon/rows/PatternRow.h; this path forwards to it for one release.

#include "quillon/rows/PatternRow.h"

#pragma once

// Moved to quillon/rows/JsonRow.h; this path forwards to it for one release.

#include "quillon/rows/JsonRow.h"

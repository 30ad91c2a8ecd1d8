#pragma once

// The {fmt} front end in one include: quillon::Logger, quillon::Field and the QUILLON_* macros.

#include "quillon/log/Field.h"  // IWYU pragma: export
#include "quillon/log/Logger.h" // IWYU pragma: export
#include "quillon/log/Macros.h" // IWYU pragma: export

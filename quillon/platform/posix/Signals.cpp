/*
 * Registers handlers that run on std::quick_exit, not on std::exit.
 */
#include "quillon/platform/Signals.h"

#include <cstdlib>

namespace quillon::platform {

void AtQuickExit(void (*aHandler)()) noexcept {
    std::at_quick_exit(aHandler);
}

} // namespace quillon::platform

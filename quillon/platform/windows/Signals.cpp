#include "quillon/platform/Signals.h"

namespace quillon::platform {

void AtQuickExit(void (* /*aHandler*/)()) noexcept {}

} // namespace quillon::platform

#pragma once

// Errors of the Windows API in the terms of the platform layer.

#include <string>

namespace quillon::platform {

/// The errno value closest to a Windows error code (EIO when none is close).
int ErrnoOfWin32Error(unsigned long aError) noexcept;
/// The system's text for a Windows error code, without its trailing line break.
std::string Win32ErrorMessage(unsigned long aError);

} // namespace quillon::platform

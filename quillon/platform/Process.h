#pragma once

#include <cstdint>
#include <string>

namespace quillon::platform {

/// Kernel identifier of the calling thread.
std::uint32_t CurrentThreadId() noexcept;
/// Identifier of this process.
std::uint32_t CurrentProcessId() noexcept;
/// Full path of the running executable.
std::string ExecutablePath();
/// The process's current directory.
std::string CurrentDirectory();

} // namespace quillon::platform

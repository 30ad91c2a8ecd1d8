#include "quillon/platform/Process.h"

#include <vector>
#include <windows.h>

#include "quillon/platform/windows/Win32Text.h"

namespace quillon::platform {

std::uint32_t CurrentThreadId() noexcept {
    return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

std::uint32_t CurrentProcessId() noexcept {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

namespace detail {
std::atomic<std::uint32_t> gForkGeneration{0};
}

// Windows has no fork: the generation stays 0 and no child ever runs aOnChild.
void WatchForks(void (* /*aOnChild*/)() noexcept) {}

std::string ExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        // A name that fills the buffer may have been cut.
        if (n < buffer.size()) {
            return Narrow(std::wstring_view(buffer.data(), n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string CurrentDirectory() {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring buffer(size, L'\0');
    const DWORD n = ::GetCurrentDirectoryW(size, buffer.data());
    return n == 0 || n >= size ? std::string() : Narrow(std::wstring_view(buffer.data(), n));
}

} // namespace quillon::platform

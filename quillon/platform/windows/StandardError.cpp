#include "quillon/platform/StandardError.h"

#include <io.h>

#include <algorithm>

namespace quillon::platform {

void WriteStandardError(std::string_view aText) noexcept {
    constexpr std::size_t cMostAtOnce = std::size_t{1} << 30; // _write counts in an int
    std::size_t done = 0;
    while (done < aText.size()) {
        const std::size_t count = std::min(aText.size() - done, cMostAtOnce);
        const int n = ::_write(2, aText.data() + done, static_cast<unsigned>(count));
        if (n <= 0) {
            return; // nowhere to report to
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace quillon::platform

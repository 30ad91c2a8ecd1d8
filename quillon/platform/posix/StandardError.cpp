/*
 * Writes the whole text to standard error, going on after partial writes and interrupted calls;
 * any other failure, or a write of nothing, silently drops the rest.
 */
#include "quillon/platform/StandardError.h"

#include <cerrno>
#include <unistd.h>

namespace quillon::platform {

void WriteStandardError(std::string_view aText) noexcept {
    std::size_t done = 0;
    while (done < aText.size()) {
        const ssize_t n = ::write(STDERR_FILENO, aText.data() + done, aText.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // nowhere to report to
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace quillon::platform

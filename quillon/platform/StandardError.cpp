/*
 * Joins prefix, text and line break in one buffer, on the stack or the heap by length, for a
 * single WriteStandardError call.
 */
#include "quillon/platform/StandardError.h"

#include <algorithm>
#include <string>

namespace quillon::platform {

void WriteReportLine(std::string_view aLine) noexcept {
    constexpr std::string_view cPrefix = "quillon: ";
    if (aLine.size() <= cShortReportLine) {
        // At the limit, 9 + 480 + 1 bytes fill it exactly; no NUL is needed.
        char buffer[cPrefix.size() + cShortReportLine + 1];
        std::copy(cPrefix.begin(), cPrefix.end(), buffer);
        std::copy(aLine.begin(), aLine.end(), buffer + cPrefix.size());
        buffer[cPrefix.size() + aLine.size()] = '\n';
        WriteStandardError({buffer, cPrefix.size() + aLine.size() + 1});
        return;
    }
    // An allocation failure escaping this noexcept function would terminate the process.
    try {
        std::string line;
        line.reserve(cPrefix.size() + aLine.size() + 1);
        line.append(cPrefix).append(aLine).push_back('\n');
        WriteStandardError(line);
    } catch (...) {
        // no memory for the line: nothing more can be done
    }
}

} // namespace quillon::platform

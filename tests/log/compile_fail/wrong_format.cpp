// Calls that must not compile, one per QUILLON_CASE; without QUILLON_CASE the file compiles,
// which shows that the failures come from the calls and not from the command.
#include <string>

#include "quillon/log/Log.h"

void Calls(const quillon::Logger& log) {
    const std::string name = "cache";
    log.info("{} items in {}", 42, name); // right
#if QUILLON_CASE == 1
    log.info("{:d} items", name); // a string for an integer presentation
#elif QUILLON_CASE == 2
    log.info("{} items in {}", 42); // too few arguments
#elif QUILLON_CASE == 3
    log.info("{} items", 42, name); // too many arguments
#elif QUILLON_CASE == 4
    log.info("MAIN", "Service started"); // tag and message swapped
#elif QUILLON_CASE == 5
    log.info("{} items", quillon::Field("n", 1), 42); // a field before a format argument
#elif QUILLON_CASE == 6
    QUILLON_WARN(log, "{} and {}", 1); // through a macro
#elif QUILLON_CASE == 7
    struct NoFormatter {};
    log.info("{}", NoFormatter{}); // a type without fmt::formatter
#elif QUILLON_CASE == 8
    QUILLON_INFO(log, "{method} to {endpoint}", "POST", name); // named fields, no named arguments
#elif QUILLON_CASE == 9
    QUILLON_ERROR(log, "{} items", 42, name); // too many arguments through a macro
#elif QUILLON_CASE == 10
    QUILLON_CRITICAL(log, "{:d} items", name); // a type that does not fit, through a macro
#elif QUILLON_CASE == 11
    quillon::info("{} items in {}", 42); // too few, through the default logger
#endif
}

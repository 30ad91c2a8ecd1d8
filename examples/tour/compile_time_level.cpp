// Levels removed at compile time: below QUILLON_ACTIVE_LEVEL the macros compile to nothing
// and their arguments are never evaluated.
#define QUILLON_ACTIVE_LEVEL QUILLON_LEVEL_INFO
#include "quillon/log/Log.h"

int Expensive() {
    return 42;
}

int main() {
    auto log = quillon::file_logger("static", "logs/static.log");
    log.set_level(quillon::TLogType::Trace);
    QUILLON_DEBUG(log, "removed: {}", Expensive());
    QUILLON_INFO(log, "kept: {}", Expensive());
    return 0;
}

// Coloured console loggers: rows on standard output, and one logger on standard error. The
// level is coloured on a terminal (NO_COLOR turns it off, FORCE_COLOR on).
#include "quillon/log/Log.h"

int main() {
    auto console = quillon::stdout_color_logger("console");
    auto errors = quillon::stderr_color_logger("stderr");
    console.set_level(quillon::TLogType::Trace);
    console.trace("a trace row");
    console.info("an info row");
    console.critical("a critical row");
    errors.error("an error row on standard error");
    return 0;
}

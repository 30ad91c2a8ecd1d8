// A backtrace: Debug rows below the level are kept in a ring of 8 and written before the
// next Error row, or on dump_backtrace().
#include "quillon/log/Log.h"

int main() {
    auto log = quillon::make_logger(
        "backtrace", {quillon::file_output({.Path = "logs/backtrace.log"})}, {.Backtrace = 8});
    for (int i = 0; i < 20; ++i) {
        log.debug("Backtrace message {}", i); // Info is the level: kept in the ring only
    }
    log.error("something failed: the last 8 debug rows come first");
    return 0;
}

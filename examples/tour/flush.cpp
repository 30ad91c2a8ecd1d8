// Flushing: every Error row is on disk when its call returns (flush_on), and flush() waits
// for the rest and says whether all of it was written.
#include <cstdio>

#include "quillon/log/Log.h"

int main() {
    auto log = quillon::file_logger("flush", "logs/flush.log");
    log.flush_on(quillon::TLogType::Error);
    log.info("an info row");
    log.error("an error row, on disk now");
    std::printf("written: %s\n", log.flush() ? "yes" : "no");
    return 0;
}

// One logger, two outputs: every row on the console, Info and above also in a file.
#include "quillon/log/Log.h"

int main() {
    using namespace quillon;
    auto console = console_output();
    auto file = file_output({.Path = "logs/multi.log", .Level = TLogType::Info});
    auto log = make_logger("multi", {console, file});
    log.set_level(TLogType::Debug);
    log.debug("on the console only");
    log.info("on the console and in the file");
    return 0;
}

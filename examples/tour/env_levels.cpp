// Levels from the environment, read when the first logger is made:
//   QUILLON_LEVEL=debug,net=trace ./env_levels
#include "quillon/log/Log.h"

int main() {
    auto net = quillon::file_logger("net", "logs/env.log");
    net.trace("a trace row, written with net=trace");
    net.debug("a debug row, written with debug or net=debug");
    net.info("an info row");
    return 0;
}

// A file that rotates past 1 KB into three backups: logs/rotating.1.log (newest) to .3.log.
#include "quillon/log/Log.h"

int main() {
    auto log = quillon::rotating_logger("rotating", "logs/rotating.log", 1024, 3);
    for (int i = 0; i < 100; ++i) {
        log.info("row {} of a rotating file", i);
    }
    return 0;
}

// A file logger in one line: the rows go to logs/basic-log.txt, appended to what it holds.
#include "quillon/log/Log.h"

int main() {
    auto log = quillon::file_logger("basic", "logs/basic-log.txt");
    log.info("Welcome to quillon!");
    log.warn("Easy padding in numbers like {:08d}", 12);
    return 0; // the process's writer is released at exit: every row is written
}

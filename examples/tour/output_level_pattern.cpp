// Each output with its own level and pattern: the file takes warnings and above as
// "W net: text", the console everything in its default pattern.
#include "quillon/log/Log.h"

int main() {
    using namespace quillon;
    auto file = file_output(
        {.Path = "logs/warnings.log", .Pattern = "%L %n: %v", .Level = TLogType::Warning});
    auto log = make_logger("net", {file, console_output({.Pattern = "%H:%M:%S.%f %^%l%$ %v"})});
    log.info("connected");
    log.warn("slow answer: {} ms", 900);
    return 0;
}

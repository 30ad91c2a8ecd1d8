// Levels per logger: "db" writes Debug rows, "net" only warnings and above.
#include "quillon/log/Log.h"

int main() {
    using namespace quillon;
    auto file = file_output({.Path = "logs/levels.log"});
    auto db = make_logger("db", {file});
    auto net = make_logger("net", {file});
    db.set_level(TLogType::Debug);
    net.set_level(TLogType::Warning);
    db.debug("query took {} ms", 3);
    net.info("not written");
    net.warn("retrying");
    return 0;
}

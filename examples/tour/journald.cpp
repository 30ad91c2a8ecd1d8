// Rows to the systemd journal: journalctl -t quillon-example shows them, with their fields.
#include <memory>

#include "quillon/appenders/JournaldAppender.h"
#include "quillon/log/Log.h"

int main() {
    using namespace quillon;
    auto log =
        make_logger("journal", {std::make_shared<TQuillonJournaldAppender>("quillon-example")});
    QUILLON_INFO(log, "order {} paid", 42, Field("order", 42));
    return log.flush() ? 0 : 1;
}

// Faults go to a handler of one's own: a format that does not fit its arguments writes its
// row with the error noted, and the handler hears of it once. Nothing raises.
#include <cstdio>

#include "quillon/log/Log.h"

int main() {
    quillon::set_fault_handler([](const quillon::TFaultReport& aReport) {
        std::printf("fault: %s\n", aReport.Text.c_str());
    });
    auto log = quillon::file_logger("errors", "logs/errors.log");
    for (int i = 0; i < 3; ++i) {
        log.info(fmt::runtime("{method} to {endpoint}"), "POST", "/orders");
    }
    log.info("the program goes on");
    return log.flush() ? 0 : 1;
}

// Rows to a syslog collector over UDP (RFC 5424), here 127.0.0.1 and the port given (514
// without one).
#include <memory>
#include <string>

#include "quillon/appenders/SyslogAppender.h"
#include "quillon/log/Log.h"

int main(int argc, char** argv) {
    using namespace quillon;
    TSyslogAppenderOptions options;
    options.Port = argc > 1 ? std::stoi(argv[1]) : 514;
    options.AppName = "quillon-example";
    auto log = make_logger("syslog", {std::make_shared<TQuillonSyslogAppender>(options)});
    log.warn("disk almost full: {}% used", 93);
    return 0;
}

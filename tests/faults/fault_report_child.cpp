// Logs five rows to a syslog collector over TCP at 127.0.0.1:PORT and releases the writer;
// the test runs it against a closed port and reads what it says on standard error.
//   fault_report_child PORT

#include <memory>
#include <string>

#include "quillon/appenders/SyslogAppender.h"

int main(int argc, char** argv) {
    using namespace quillon;
    if (argc != 2) {
        return 2;
    }
    TSyslogAppenderOptions options;
    options.Transport = TSyslogTransport::Tcp;
    options.Host = "127.0.0.1";
    options.Port = std::stoi(argv[1]);
    auto log = BuildLogWriter({std::make_shared<TQuillonSyslogAppender>(options)});
    for (int i = 0; i < 5; ++i) {
        log->Info("row " + std::to_string(i), "T");
    }
    log.reset();
    return 0;
}

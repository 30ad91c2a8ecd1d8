// Logs a few rows to the console and, given --syslog HOST:PORT, to a syslog collector over
// TCP (--udp for UDP).
//
//   console_syslog                            rows on the terminal only
//   console_syslog --syslog 127.0.0.1:5514    and to the collector listening there

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/appenders/ConsoleAppender.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/core/Quillon.h"

namespace {

int Usage(const char* aProgram) {
    std::fprintf(stderr, "usage: %s [--syslog HOST:PORT] [--udp]\n", aProgram);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace quillon;
    std::string target;
    bool udp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--syslog" && i + 1 < argc) {
            target = argv[++i];
        } else if (arg == "--udp") {
            udp = true;
        } else {
            return Usage(argv[0]);
        }
    }

    std::vector<std::shared_ptr<ILogAppender>> appenders;
    appenders.push_back(std::make_shared<TQuillonConsoleAppender>());
    if (!target.empty()) {
        const std::size_t colon = target.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            return Usage(argv[0]);
        }
        TSyslogAppenderOptions options;
        options.Transport = udp ? TSyslogTransport::Udp : TSyslogTransport::Tcp;
        options.Host = target.substr(0, colon);
        if (options.Host.size() > 2 && options.Host.front() == '[') { // [::1]:514
            options.Host = options.Host.substr(1, options.Host.size() - 2);
        }
        try {
            options.Port = std::stoi(target.substr(colon + 1));
            appenders.push_back(std::make_shared<TQuillonSyslogAppender>(options));
        } catch (const std::exception& e) {
            // A host or port that cannot work is a configuration error: say so and stop.
            std::fprintf(stderr, "syslog %s: %s\n", target.c_str(), e.what());
            return 1;
        }
    }

    std::shared_ptr<ILogWriter> log = BuildLogWriter(appenders);
    log->Debug("Starting with %d appenders", {static_cast<int>(appenders.size())}, "MAIN");
    log->Info("Service started", "MAIN");
    log->Warn("Disk almost full: %d%% used", {93}, "STORAGE");
    log->Error("Cannot reach the database", "DB");
    log.reset(); // writes what is queued
    return 0;
}

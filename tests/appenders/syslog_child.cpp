// Logs rows to a syslog collector (and to the console; and to files in the folder
// QUILLON_CHILD_FILES names, when set), then prints a line of its own on standard output and
// reports on descriptor 3 (when open) what the writer saw.
//   syslog_child tcp|udp HOST PORT APP-NAME ROWS [console]
// Row i reads "row i"; the report reads "alive lost=N" (rows the writer reported lost).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "quillon/appenders/ConsoleAppender.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/runtime/Encoding.h"

int main(int argc, char** argv) {
    using namespace quillon;
    if (argc != 6 && argc != 7) {
        return 2;
    }
    TSyslogAppenderOptions options;
    options.Transport =
        std::string(argv[1]) == "udp" ? TSyslogTransport::Udp : TSyslogTransport::Tcp;
    options.Host = argv[2];
    options.Port = std::stoi(argv[3]);
    options.AppName = argv[4];
    const int rows = std::stoi(argv[5]);
    std::atomic<int> lost{0};
    TQuillonEventsHandler handlers;
    handlers.OnAppenderError = [&lost](const std::string&, const TLogItem&, TLogErrorReason,
                                       TLogErrorAction&) { ++lost; };
    {
        std::vector<std::shared_ptr<ILogAppender>> appenders{
            std::make_shared<TQuillonSyslogAppender>(options)};
        if (argc == 7) {
            appenders.push_back(std::make_shared<TQuillonConsoleAppender>());
        }
        if (const char* folder = std::getenv("QUILLON_CHILD_FILES")) {
            appenders.push_back(std::make_shared<TQuillonFileAppender>(
                10, 1'000'000, folder, TFileAppenderOptions{}, "%2:s.log", "%3:s",
                &platform::TEncoding::UTF8()));
        }
        auto log = BuildLogWriter(appenders, &handlers);
        for (int i = 0; i < rows; ++i) {
            log->Info("row " + std::to_string(i), "CHILD");
        }
        try {
            log->Flush(std::chrono::seconds(10));
        } catch (const EQuillon&) {
            // the report tells what was lost
        }
        std::printf("printf-row\n");
        std::fflush(stdout);
    }
    const std::string report = "alive lost=" + std::to_string(lost.load()) + "\n";
    if (fcntl(3, F_GETFD) != -1) {
        [[maybe_unused]] ssize_t ignored = write(3, report.data(), report.size());
    }
    return 0;
}

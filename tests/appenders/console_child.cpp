// Logs one row of each level, and one with broken UTF-8, to the console, then reports on
// descriptor 3 (when open) that it is alive and that its SIGPIPE handling is untouched.
//   console_child auto|always|never none|debug|warning

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "quillon/appenders/ConsoleAppender.h"

int main(int argc, char** argv) {
    using namespace quillon;
    if (argc != 3) {
        return 2;
    }
    TConsoleAppenderOptions options;
    const std::string colour = argv[1];
    options.Color = colour == "always"  ? TConsoleColorMode::Always
                    : colour == "never" ? TConsoleColorMode::Never
                                        : TConsoleColorMode::Auto;
    const std::string from = argv[2];
    if (from == "none") {
        options.StdErrFrom.reset();
    } else if (from == "debug") {
        options.StdErrFrom = TLogType::Debug;
    }
    {
        auto console = std::make_shared<TQuillonConsoleAppender>(options, "%2:s %3:s [%4:s]");
        auto log = BuildLogWriter({console});
        log->Debug("row-debug", "T");
        log->Info("row-info", "T");
        log->Warn("row-warning", "T");
        log->Error("row-error", "T");
        log->Info("bad \xFF utf", "T");
    }
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    const std::string report =
        std::string("alive sigpipe=") + (action.sa_handler == SIG_DFL ? "default" : "changed") +
        " mask=" + (sigismember(&mask, SIGPIPE) ? "blocked" : "clear") + "\n";
    if (fcntl(3, F_GETFD) != -1) {
        [[maybe_unused]] ssize_t ignored = write(3, report.data(), report.size());
    }
    return 0;
}

// The usage examples, built against an installed Quillon: the {fmt} front end and the
// interface of printf-like formats beside it.

#include <cstdio>
#include <memory>
#include <string>

#include "quillon/core/Quillon.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/log/Log.h"
#include "quillon/version.h"

static_assert(QUILLON_VERSION_MAJOR >= 0 && QUILLON_VERSION_MINOR >= 0 &&
              QUILLON_VERSION_PATCH >= 0);

int main(int argc, char** argv) {
    using namespace quillon;
    const std::string folder = argc > 1 ? argv[1] : "logs";
    auto appender = std::make_shared<TQuillonFileAppender>(
        10, 10000, folder, TFileAppenderOptions{}, "%0:s.%2:s.%1:2.2d.log",
        std::string(DEFAULT_LOG_FORMAT), nullptr);
    std::shared_ptr<ILogWriter> log = BuildLogWriter({appender}, TWriterOptions::FrontEnd());

    Logger api = MakeLogger(log, "API");
    QUILLON_INFO(api, "{} requests served", 7, Field("route", "/orders"));
    api.warn("slow upstream {}", "db");

    log->Info("Service started", "MAIN");
    log->Debug("%d items in %s", {42, "cache"}, "CACHE");
    try {
        log->Debug("%d", {"not a number"}, "CACHE");
        return 1;
    } catch (const platform::EConvertError&) {
        // the library's exception types cross the library boundary
    }

    log.reset();
    std::puts("consumer: done");
    return 0;
}

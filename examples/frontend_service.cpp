// A small service logged the way spdlog and Quill users write theirs: one logger per module,
// {fmt} formats checked at compile time, file and line in every row, fields, a rate limit and
// a backtrace ring that shows what led to an error.
//
//   frontend_service          rows on the terminal, JSON Lines in logs/

#include <chrono>
#include <memory>
#include <string>

#include "quillon/appenders/ConsoleAppender.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/log/Log.h"
#include "quillon/rows/JsonRow.h"

namespace {

struct Endpoint {
    std::string Host;
    int Port;
};

} // namespace

// Custom types format through fmt::formatter, as in spdlog and Quill.
template <>
struct fmt::formatter<Endpoint> : fmt::formatter<std::string_view> {
    auto format(const Endpoint& aEndpoint, fmt::format_context& aContext) const {
        return fmt::format_to(aContext.out(), "{}:{}", aEndpoint.Host, aEndpoint.Port);
    }
};

int main() {
    using namespace quillon;
    auto console = std::make_shared<TQuillonConsoleAppender>();
    auto json = std::make_shared<TQuillonFileAppender>(
        5, 10000, "logs", TFileAppenderOptions{}, "%0:s.%2:s.%1:2.2d.jsonl",
        std::string(DEFAULT_LOG_FORMAT), &platform::TEncoding::UTF8WithoutPreamble(),
        TFileAppenderSettings().LineEnd(platform::TLineEnd::LF));
    json->OnLogRow = JsonLinesRow();
    std::shared_ptr<ILogWriter> writer = BuildLogWriter({console, json}, nullptr, TLogType::Info);

    Logger main = MakeLogger(writer, "MAIN");
    Logger net = MakeLogger(writer, "NET", TLoggerOptions{.Backtrace = 16});

    const Endpoint listen{"0.0.0.0", 8080};
    main.info("service {} starting on {}", "shop", listen);
    for (int request = 1; request <= 1000; ++request) {
        QUILLON_DEBUG(net, "request {} parsed", request); // kept in NET's ring, not written
        QUILLON_INFO_EVERY_N(net, 250, "{} requests served", request, Field("request", request));
    }
    QUILLON_ERROR(net, "upstream {} refused the connection", Endpoint{"10.0.0.7", 5432},
                  Field("retry_in_ms", 500), Field("upstream", "db"));
    writer->SetLogLevel(TLogType::Debug); // from any thread, at any time
    QUILLON_DEBUG(main, "debug rows now pass");
    QUILLON_WARN_EVERY(main, std::chrono::seconds(1), "disk {}% full", 91);
    return 0; // the writer drains at exit
}

// A type of one's own formats through fmt::formatter, as with spdlog and Quill.
#include <string>

#include "quillon/log/Log.h"

struct Endpoint {
    std::string Host;
    int Port;
};

template <>
struct fmt::formatter<Endpoint> : fmt::formatter<std::string_view> {
    auto format(const Endpoint& aEndpoint, fmt::format_context& aContext) const {
        return fmt::format_to(aContext.out(), "{}:{}", aEndpoint.Host, aEndpoint.Port);
    }
};

int main() {
    auto log = quillon::file_logger("custom", "logs/custom.log");
    log.info("listening on {}", Endpoint{"0.0.0.0", 8080});
    QUILLON_INFO(log, "upstream {}", Endpoint{"10.0.0.7", 5432});
    return 0;
}

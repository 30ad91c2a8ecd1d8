// Builds without a TLS library: every session is refused with the reason, never replaced by
// plain text.

#include <cerrno>

#include "quillon/platform/Tls.h"

namespace quillon::platform {

struct TTlsSession::TImpl {};

namespace {
constexpr const char* cNoTls = "this build of Quillon has no TLS (built without GnuTLS)";
}

bool TlsAvailable() noexcept {
    return false;
}

std::string CheckTlsSettings(const TTlsSettings& /*aSettings*/) {
    return cNoTls;
}

TTlsSession::TTlsSession() noexcept = default;
TTlsSession::~TTlsSession() = default;

bool TTlsSession::IsOpen() const noexcept {
    return false;
}

void TTlsSession::Close() noexcept {}

std::string TTlsSession::Handshake(const TSocket& /*aSocket*/, const TTlsSettings& /*aSettings*/,
                                   TDeadline /*aDeadline*/) {
    return cNoTls;
}

int TTlsSession::Send(std::string_view /*aData*/, TDeadline /*aDeadline*/,
                      std::size_t& aSent) noexcept {
    aSent = 0;
    return ENOTCONN;
}

int TTlsSession::Receive(char* /*aBuffer*/, std::size_t /*aCapacity*/, TDeadline /*aDeadline*/,
                         std::size_t& aGot) noexcept {
    aGot = 0;
    return ENOTCONN;
}

bool TTlsSession::PeerClosed() noexcept {
    return true;
}

} // namespace quillon::platform

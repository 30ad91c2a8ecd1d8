#pragma once

// TLS client sessions over a connected, non-blocking stream socket, for the network appenders.
// TLS 1.2 and later only. The peer's certificate is verified against a CA file or the system's
// store and its name against the host name given; a client certificate is optional (mutual
// TLS); a SHA-256 fingerprint may pin the peer's certificate. A session that cannot be set up
// says why; there is never a fallback to plain text. Private keys are read by the TLS library
// and never appear in a reason.
//
// Builds without TLS (no GnuTLS, or Windows) have TlsAvailable() false and every handshake
// fails with that reason.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quillon/platform/Socket.h"

namespace quillon::platform {

/// How the client proves who it talks to and, optionally, who it is.
struct TTlsSettings {
    /// PEM file of the certificate authorities to trust; empty: the system's store.
    std::string CaFile;
    /// PEM client certificate (chain) and its private key, for collectors that demand one.
    std::string CertFile;
    std::string KeyFile;
    /// SHA-256 fingerprint of the peer's certificate, hex with or without ':' separators;
    /// empty: none. With a pin and no CA file, the pin alone identifies the peer (a
    /// self-signed collector); with a CA file, chain, name and pin must all hold.
    std::string PinnedSha256;
    /// The name the peer's certificate must carry (DNS name or IP address); also sent as SNI.
    std::string ServerName;
};

/// Whether this build has TLS.
bool TlsAvailable() noexcept;

/// Checks settings before any connection: files readable, the pin well formed. Returns an
/// empty text or the reason.
std::string CheckTlsSettings(const TTlsSettings& aSettings);

/// One TLS client session over a socket that the caller keeps open meanwhile.
class TTlsSession {
public:
    using TDeadline = TSocket::TDeadline;

    TTlsSession() noexcept;
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    /// Runs the handshake over aSocket until aDeadline and checks the peer. Empty once the
    /// session is up; otherwise why it was refused (the session stays closed).
    std::string Handshake(const TSocket& aSocket, const TTlsSettings& aSettings,
                          TDeadline aDeadline);
    bool IsOpen() const noexcept;
    /// Ends the session (a close notification when the socket takes it at once).
    void Close() noexcept;

    /// As TSocket::Send, encrypted; EPROTO for a TLS failure (ErrorText tells it).
    int Send(std::string_view aData, TDeadline aDeadline, std::size_t& aSent) noexcept;
    /// As TSocket::Receive, decrypted.
    int Receive(char* aBuffer, std::size_t aCapacity, TDeadline aDeadline,
                std::size_t& aGot) noexcept;
    /// Whether the peer closed the session or the connection; what it sent is dropped.
    bool PeerClosed() noexcept;
    /// The TLS library's text of the last EPROTO.
    const std::string& ErrorText() const noexcept { return fError; }

private:
    struct TImpl;
    std::unique_ptr<TImpl> fImpl;
    std::string fError;
};

} // namespace quillon::platform

// TLS sessions over GnuTLS: one credentials set per session, so that a reconnect reads the
// CA, certificate and key files again (a renewed certificate is taken without a restart).

#include <poll.h>
#include <sys/socket.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cctype>
#include <cerrno>
#include <fstream>

#include "quillon/platform/Socket.h"
#include "quillon/platform/Tls.h"

namespace quillon::platform {

namespace {

// TLS 1.2 and 1.3 only, whatever the system's default allows.
constexpr const char* cPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// Never negative, because poll takes a negative timeout as "wait forever".
int MillisecondsLeft(TTlsSession::TDeadline aDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        aDeadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

/// Waits until the socket is ready for what the session needs next; false when time is up.
bool WaitReady(int aFd, bool aWrite, TTlsSession::TDeadline aDeadline) {
    pollfd wait{aFd, static_cast<short>(aWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        // Worked out again in each round, so that a run of interrupted polls cannot stretch the
        // wait past the deadline.
        const int left = MillisecondsLeft(aDeadline);
        if (left == 0) {
            return false;
        }
        int ready = 0;
        if (aWrite) {
            const TPeerWait waiting; // for the peer: a collector that takes nothing is stuck
            ready = ::poll(&wait, 1, left);
        } else {
            ready = ::poll(&wait, 1, left);
        }
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            // Time up gives false. A poll that failed for another reason gives true, so the caller
            // repeats its GnuTLS call and gets the error from there.
            return ready != 0;
        }
    }
}

// Own transport functions: never SIGPIPE (the library's default writes without
// MSG_NOSIGNAL), never block.
// The transport pointer points at the session's descriptor.
ssize_t Push(gnutls_transport_ptr_t aFd, const void* aData, std::size_t aSize) {
    const int fd = *static_cast<const int*>(aFd);
    // A full socket gives -1 with EAGAIN in errno, which GnuTLS turns into GNUTLS_E_AGAIN; the
    // session's loops answer that with WaitReady.
    return ::send(fd, aData, aSize, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t Pull(gnutls_transport_ptr_t aFd, void* aData, std::size_t aSize) {
    const int fd = *static_cast<const int*>(aFd);
    return ::recv(fd, aData, aSize, MSG_DONTWAIT);
}

/// The pin as 64 lower-case hex digits, or empty when it is not a SHA-256 fingerprint.
std::string NormalPin(std::string_view aPin) {
    // Separators are skipped and letters lowered, so "AB:CD ..." and "abcd..." compare equal. A
    // digest has 32 bytes, hence 64 digits; written with colons that is 95 characters, of which 31
    // are dropped.
    std::string pin;
    for (const char c : aPin) {
        if (c == ':' || c == ' ') {
            continue;
        }
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return {};
        }
        pin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return pin.size() == 64 ? pin : std::string();
}

// Only opens the file. Whether it holds a usable certificate or key comes out in Handshake, when
// GnuTLS loads it.
bool Readable(const std::string& aPath) {
    return std::ifstream(aPath, std::ios::binary).good();
}

} // namespace

// Owns the two GnuTLS objects, but not the socket: Fd is a borrowed copy of the TSocket's handle,
// which must stay open as long as the session is used.
struct TTlsSession::TImpl {
    gnutls_certificate_credentials_t Credentials = nullptr;
    gnutls_session_t Session = nullptr;
    int Fd = -1;

    ~TImpl() {
        // The session goes first, since it refers to the credentials and GnuTLS does not copy them
        // into it.
        if (Session != nullptr) {
            gnutls_deinit(Session);
        }
        if (Credentials != nullptr) {
            gnutls_certificate_free_credentials(Credentials);
        }
    }
};

bool TlsAvailable() noexcept {
    return true;
}

// Returns the text of the first problem found, or an empty string when there is none. It opens no
// connection, so settings can be checked ahead of a Handshake.
std::string CheckTlsSettings(const TTlsSettings& aSettings) {
    if (!aSettings.CaFile.empty() && !Readable(aSettings.CaFile)) {
        return "cannot read the CA file \"" + aSettings.CaFile + "\"";
    }
    // True when exactly one of the two is given; both or neither is fine.
    if (aSettings.CertFile.empty() != aSettings.KeyFile.empty()) {
        return "a client certificate needs its key and a key its certificate";
    }
    if (!aSettings.CertFile.empty() && !Readable(aSettings.CertFile)) {
        return "cannot read the certificate file \"" + aSettings.CertFile + "\"";
    }
    if (!aSettings.KeyFile.empty() && !Readable(aSettings.KeyFile)) {
        return "cannot read the key file \"" + aSettings.KeyFile + "\"";
    }
    if (!aSettings.PinnedSha256.empty() && NormalPin(aSettings.PinnedSha256).empty()) {
        return "the pinned fingerprint is not a SHA-256 digest in hex (64 digits)";
    }
    if (aSettings.ServerName.empty()) {
        return "the collector's certificate needs a name to be checked against";
    }
    return {};
}

TTlsSession::TTlsSession() noexcept = default;
TTlsSession::~TTlsSession() = default;

bool TTlsSession::IsOpen() const noexcept {
    return fImpl != nullptr;
}

// Must run while the socket is still open, or the closing alert has nowhere to go. GNUTLS_SHUT_WR
// sends that alert without waiting for the peer's. Without a session this does nothing, so it may
// be called twice.
void TTlsSession::Close() noexcept {
    if (fImpl && fImpl->Session != nullptr) {
        gnutls_bye(fImpl->Session, GNUTLS_SHUT_WR); // one try: the socket closes next anyway
    }
    fImpl.reset();
}

// Returns an empty string on success and the reason otherwise. The session is built in a local
// TImpl and moved to fImpl as the last step, so each early return frees what was made so far and
// leaves IsOpen false.
std::string TTlsSession::Handshake(const TSocket& aSocket, const TTlsSettings& aSettings,
                                   TDeadline aDeadline) {
    Close();
    auto impl = std::make_unique<TImpl>();
    impl->Fd = static_cast<int>(aSocket.NativeHandle());
    const std::string pin = NormalPin(aSettings.PinnedSha256);
    // A CA file means the chain is verified, with the pin checked on top if there is one. A pin
    // alone takes the place of the chain, and with neither the system's store decides. A malformed
    // pin comes back empty from NormalPin and counts as none here; CheckTlsSettings is what
    // reports it.
    const bool verifyChain = !aSettings.CaFile.empty() || pin.empty();
    int rc = gnutls_certificate_allocate_credentials(&impl->Credentials);
    if (rc < 0) {
        return gnutls_strerror(rc);
    }
    if (!aSettings.CaFile.empty()) {
        rc = gnutls_certificate_set_x509_trust_file(impl->Credentials, aSettings.CaFile.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
        // The call returns the number of certificates read, so 0 is a failure too: nothing could
        // be verified against an empty list.
        if (rc <= 0) {
            return "no CA certificate read from \"" + aSettings.CaFile + "\"" +
                   (rc < 0 ? std::string(": ") + gnutls_strerror(rc) : std::string());
        }
    } else if (verifyChain) {
        rc = gnutls_certificate_set_x509_system_trust(impl->Credentials);
        if (rc <= 0) {
            return "the system's certificate store is empty or unreadable";
        }
    }
    if (!aSettings.CertFile.empty()) {
        rc = gnutls_certificate_set_x509_key_file(impl->Credentials, aSettings.CertFile.c_str(),
                                                  aSettings.KeyFile.c_str(), GNUTLS_X509_FMT_PEM);
        if (rc < 0) {
            return "cannot load the client certificate \"" + aSettings.CertFile +
                   "\" with its key: " + gnutls_strerror(rc);
        }
    }
    rc = gnutls_init(&impl->Session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    if (rc < 0) {
        // Keeps ~TImpl from releasing a session that was never set up.
        impl->Session = nullptr;
        return gnutls_strerror(rc);
    }
    gnutls_session_t session = impl->Session;
    if ((rc = gnutls_priority_set_direct(session, cPriority, nullptr)) < 0 ||
        (rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, impl->Credentials)) < 0) {
        return gnutls_strerror(rc);
    }
    // SNI carries names only, never addresses.
    const bool isAddress =
        aSettings.ServerName.find_first_not_of("0123456789.:abcdefABCDEF[]") == std::string::npos &&
        (aSettings.ServerName.find('.') != std::string::npos ||
         aSettings.ServerName.find(':') != std::string::npos);
    if (!isAddress) {
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, aSettings.ServerName.data(),
                               aSettings.ServerName.size());
    }
    if (verifyChain) {
        // Makes gnutls_handshake itself check the chain and the name; a refusal ends the loop
        // below with GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR.
        gnutls_session_set_verify_cert(session, aSettings.ServerName.c_str(), 0);
    }
    // GnuTLS keeps this pointer for the session's life. It stays valid after the move into fImpl,
    // because only the unique_ptr moves and the TImpl stays where it is on the heap.
    gnutls_transport_set_ptr(session, &impl->Fd);
    gnutls_transport_set_push_function(session, Push);
    gnutls_transport_set_pull_function(session, Pull);

    for (;;) {
        rc = gnutls_handshake(session);
        if (rc == GNUTLS_E_SUCCESS) {
            break;
        }
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            // The direction is 1 when the library stopped while writing and 0 while reading.
            // Waiting for the wrong one could use up the whole deadline.
            if (!WaitReady(impl->Fd, gnutls_record_get_direction(session) == 1, aDeadline)) {
                return "the handshake was not done in time (is it a TLS port?)";
            }
            continue;
        }
        if (gnutls_error_is_fatal(rc) == 0) {
            continue; // a warning alert
        }
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            const unsigned status = gnutls_session_get_verify_cert_status(session);
            gnutls_datum_t text{};
            std::string reason = "the collector's certificate was refused";
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) ==
                0) {
                reason += ": ";
                reason.append(reinterpret_cast<const char*>(text.data), text.size);
                // The library allocated the text, so it is released here, after reason has taken
                // its copy.
                gnutls_free(text.data);
            }
            return reason;
        }
        std::string reason = gnutls_strerror(rc);
        if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
            reason += std::string(" (") + gnutls_alert_get_name(gnutls_alert_get(session)) + ")";
        }
        return reason;
    }
    // Checked before fImpl is set, so Send and Receive cannot pass application data until the pin
    // has matched.
    if (!pin.empty()) {
        unsigned count = 0;
        const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
        unsigned char digest[32];
        std::size_t digestSize = sizeof(digest);
        // The first entry is the peer's own certificate, with its issuers after it. The
        // fingerprint covers that whole certificate, so a renewed one needs a new pin.
        if (peers == nullptr || count == 0 ||
            gnutls_fingerprint(GNUTLS_DIG_SHA256, &peers[0], digest, &digestSize) < 0) {
            return "the collector sent no certificate to check the pin against";
        }
        static constexpr char cHex[] = "0123456789abcdef";
        std::string got;
        for (std::size_t i = 0; i < digestSize; ++i) {
            // High half first: 0xAF gives 10 and 15, so "af". The digits are lower case because
            // NormalPin's are.
            got.push_back(cHex[digest[i] >> 4]);
            got.push_back(cHex[digest[i] & 15]);
        }
        if (got != pin) {
            return "the collector's certificate does not match the pinned fingerprint (its "
                   "SHA-256 is " +
                   got + ")";
        }
    }
    fImpl = std::move(impl);
    return {};
}

int TTlsSession::Send(std::string_view aData, TDeadline aDeadline, std::size_t& aSent) noexcept {
    aSent = 0;
    if (!fImpl) {
        return ENOTCONN;
    }
    while (aSent < aData.size()) {
        // 40000 bytes go out as 16384, 16384 and 7232 if each part is taken whole. While a record
        // is held up aSent stands still, so the next round comes to the same pointer and length,
        // as GnuTLS requires for going on with it.
        const std::size_t part = std::min<std::size_t>(aData.size() - aSent, 16384);
        const ssize_t sent = gnutls_record_send(fImpl->Session, aData.data() + aSent, part);
        if (sent >= 0) {
            aSent += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) {
            // The same record is offered again once there is room.
            if (!WaitReady(fImpl->Fd, true, aDeadline)) {
                return ETIMEDOUT;
            }
            continue;
        }
        // Copying the text may throw for want of memory, which would end the program in a noexcept
        // function. The error code is returned even if the text is lost.
        try {
            fError = gnutls_strerror(static_cast<int>(sent));
        } catch (...) {
        }
        // EPIPE says that the socket failed under the session, EPROTO that TLS itself did.
        return sent == GNUTLS_E_PUSH_ERROR ? EPIPE : EPROTO;
    }
    return 0;
}

int TTlsSession::Receive(char* aBuffer, std::size_t aCapacity, TDeadline aDeadline,
                         std::size_t& aGot) noexcept {
    aGot = 0;
    if (!fImpl) {
        return ENOTCONN;
    }
    for (;;) {
        // Tried before any wait: GnuTLS may hold decrypted bytes from an earlier record while the
        // socket is silent, and a poll would then wait for nothing.
        const ssize_t got = gnutls_record_recv(fImpl->Session, aBuffer, aCapacity);
        if (got > 0) {
            aGot = static_cast<std::size_t>(got);
            return 0;
        }
        // A proper TLS close, a connection that ended without one and a failed socket read all
        // mean the same to the caller: nothing more will come.
        if (got == 0 || got == GNUTLS_E_PREMATURE_TERMINATION || got == GNUTLS_E_PULL_ERROR) {
            return ECONNRESET;
        }
        if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
            if (!WaitReady(fImpl->Fd, false, aDeadline)) {
                return ETIMEDOUT;
            }
            continue;
        }
        // Not an end of the session, for instance a warning alert; the next read goes on after it.
        if (gnutls_error_is_fatal(static_cast<int>(got)) == 0) {
            continue;
        }
        try {
            fError = gnutls_strerror(static_cast<int>(got));
        } catch (...) {
        }
        return EPROTO;
    }
}

// No session counts as closed. Otherwise this looks without waiting, and application data found on
// the way is dropped, so a later Receive does not get it.
bool TTlsSession::PeerClosed() noexcept {
    if (!fImpl) {
        return true;
    }
    pollfd peer{fImpl->Fd, POLLIN | POLLRDHUP, 0};
    // Bytes held inside GnuTLS do not show in poll, so they lead straight to the read below; poll
    // is then skipped and revents keeps its initial 0.
    if (gnutls_record_check_pending(fImpl->Session) == 0 && ::poll(&peer, 1, 0) <= 0) {
        return false;
    }
    if ((peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return true;
    }
    char scrap[512];
    // Readable does not mean closed: the input may be data or TLS's own messages, such as session
    // tickets, so it is read until it runs dry or shows the end. The bound keeps a peer that sends
    // without pause from holding the caller; after 64 rounds, at most 64 * 512 = 32768 bytes, it
    // counts as open.
    for (int round = 0; round < 64; ++round) {
        const ssize_t got = gnutls_record_recv(fImpl->Session, scrap, sizeof(scrap));
        // All input is used up and no end was seen, so the peer is still there.
        if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
            return false;
        }
        if (got <= 0 && gnutls_error_is_fatal(static_cast<int>(got)) != 0) {
            return true;
        }
        if (got == 0) {
            return true;
        }
    }
    return false;
}

} // namespace quillon::platform

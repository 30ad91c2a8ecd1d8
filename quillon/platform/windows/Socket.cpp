/*
 * Resolves host names, connects stream or datagram sockets and sends on them through Winsock,
 * while callers see only errno values. A caller takes an address from ResolveAddresses, hands it
 * to Connect, then calls Send with a deadline. Sockets are non-blocking from Connect on, so every
 * wait is a select with a limit. Winsock error codes pass through one translation table before
 * they leave, and functions that may be the first to need Winsock start it themselves.
 */
#include "quillon/platform/Socket.h"

// Winsock's headers before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "quillon/platform/windows/Win32Error.h"

namespace quillon::platform {

// ResolveAddresses copies system addresses into Bytes and Connect casts Bytes back to a sockaddr,
// so the array must hold the largest family.
static_assert(sizeof(TSocketAddress::Bytes) >= sizeof(sockaddr_storage));

namespace {

/// Winsock is started once, at the first socket call, and stays up for the process (the
/// end of the process cleans up; a WSACleanup at exit could pull it from under a worker).
bool WinsockStarted() noexcept {
    // A local static is initialised once even when several threads arrive together. A failed start
    // is remembered too: later calls return false without trying again.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

/// The errno value of a Winsock error, so that callers see the same codes as on POSIX.
int ErrnoOfSocketError(int aError) noexcept {
    switch (aError) {
    // Zero must map to zero, because Connect passes the value of SO_ERROR through here and zero
    // there means the connection succeeded.
    case 0:
        return 0;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    // POSIX reports EPIPE for a send after the sending side was shut down.
    case WSAESHUTDOWN:
        return EPIPE;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEMSGSIZE:
        return EMSGSIZE;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEACCES:
        return EACCES;
    case WSAEMFILE:
        return EMFILE;
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINPROGRESS:
        return EINPROGRESS;
    case WSANOTINITIALISED:
    case WSASYSNOTREADY:
        return ENETDOWN;
    default:
        return EIO;
    }
}

// Call this directly after the failed call: another Winsock call in between may replace the
// thread's last error.
int LastSocketError() noexcept {
    return ErrnoOfSocketError(::WSAGetLastError());
}

// The value of an integer SOL_SOCKET option, or -1 when the query fails. Winsock error codes are
// positive, so for SO_ERROR the two cannot be confused.
int SocketOption(SOCKET aSocket, int aOption) noexcept {
    int value = 0;
    int length = sizeof(value);
    if (::getsockopt(aSocket, SOL_SOCKET, aOption, reinterpret_cast<char*>(&value), &length) != 0) {
        return -1;
    }
    return value;
}

/// aError of aSocket in POSIX's terms: Winsock tells of a datagram that the peer's host
/// refused (ICMP port unreachable) by a reset, at the socket's next call.
int ErrnoOf(SOCKET aSocket, int aError) noexcept {
    // The code comes in as an argument because the SO_TYPE query below may overwrite the last
    // error. WSAECONNRESET thus stays ECONNRESET on a stream socket and becomes ECONNREFUSED on a
    // datagram one.
    const int error = ErrnoOfSocketError(aError);
    return error == ECONNRESET && SocketOption(aSocket, SO_TYPE) == SOCK_DGRAM ? ECONNREFUSED
                                                                               : error;
}

SOCKET Handle(std::intptr_t aHandle) noexcept {
    return static_cast<SOCKET>(aHandle);
}

/// Waits until aSocket can be written (or has failed), at most aMilliseconds; 1 when it
/// can, 0 when the time is up, -1 on an error of the wait.
int WaitWritable(SOCKET aSocket, int aMilliseconds) noexcept {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(aSocket, &writable);
    FD_SET(aSocket, &failed); // a failed connection shows here on Windows
    // The limit is split into seconds and microseconds: 2500 ms gives 2 s and 500000 us.
    timeval wait{aMilliseconds / 1000, (aMilliseconds % 1000) * 1000};
    // Winsock ignores the first argument. A failed socket counts as ready as well, so the caller
    // must still ask for the error.
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    return ready == SOCKET_ERROR ? -1 : (ready > 0 ? 1 : 0);
}

// Whole milliseconds until aDeadline, held between 0 and INT_MAX. The cast truncates, so 0.9 ms
// left already counts as 0.
int MillisecondsLeft(TSocket::TDeadline aDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        aDeadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

} // namespace

// The distinct addresses of aHost in the resolver's order. aError is written only when the result
// is empty; on success it keeps its old content.
std::vector<TSocketAddress> ResolveAddresses(const std::string& aHost, int aPort, TSocketKind aKind,
                                             std::string& aError) {
    std::vector<TSocketAddress> addresses;
    if (!WinsockStarted()) {
        aError = "Winsock could not be started";
        return addresses;
    }
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = aKind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    // The port is passed as digits, so no service name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(aPort);
    const int result = ::getaddrinfo(aHost.c_str(), port.c_str(), &hints, &found);
    if (result != 0 || found == nullptr) {
        // getaddrinfo returns its error code directly, and on Windows these are system codes that
        // have a message text.
        aError = Win32ErrorMessage(static_cast<unsigned long>(result));
        return addresses;
    }
    for (const addrinfo* one = found; one != nullptr; one = one->ai_next) {
        TSocketAddress address;
        if (one->ai_addrlen > sizeof(address.Bytes)) {
            continue;
        }
        std::memcpy(address.Bytes, one->ai_addr, one->ai_addrlen);
        address.Length = static_cast<std::uint32_t>(one->ai_addrlen);
        address.Family = one->ai_family;
        // The resolver may list an address more than once; a repeat would only make a caller try
        // the same peer again. Lengths are compared first, so memcmp covers the used bytes alone.
        const bool seen =
            std::any_of(addresses.begin(), addresses.end(), [&](const TSocketAddress& a) {
                return a.Length == address.Length &&
                       std::memcmp(a.Bytes, address.Bytes, address.Length) == 0;
            });
        if (!seen) {
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) {
        aError = "no usable address";
    }
    return addresses;
}

std::size_t LocalSocketPathLimit() noexcept {
    return 0; // the local syslog socket is a POSIX thing
}

TSocketAddress LocalSocketAddress(std::string_view /*aPath*/) {
    return {};
}

// Numeric host and port, without a name lookup; "?" when the address cannot be rendered.
std::string SocketAddressText(const TSocketAddress& aAddress) {
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (!WinsockStarted() ||
        ::getnameinfo(reinterpret_cast<const sockaddr*>(aAddress.Bytes),
                      static_cast<int>(aAddress.Length), host, sizeof(host), port, sizeof(port),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    // IPv6 text contains colons itself, so brackets set it apart from the port.
    return aAddress.Family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                       : std::string(host) + ":" + port;
}

std::string SocketErrorText(int aError) {
    // The C runtime of MinGW-w64 knows no texts for the network errors: these are glibc's.
    switch (aError) {
    case ECONNREFUSED:
        return "Connection refused";
    case ETIMEDOUT:
        return "Connection timed out";
    case ECONNRESET:
        return "Connection reset by peer";
    case ECONNABORTED:
        return "Software caused connection abort";
    case ENOTCONN:
        return "Transport endpoint is not connected";
    case ENETDOWN:
        return "Network is down";
    case ENETUNREACH:
        return "Network is unreachable";
    case EHOSTUNREACH:
        return "No route to host";
    case EADDRNOTAVAIL:
        return "Cannot assign requested address";
    case EAFNOSUPPORT:
        return "Address family not supported by protocol";
    case EMSGSIZE:
        return "Message too long";
    case ENOBUFS:
        return "No buffer space available";
    case EWOULDBLOCK:
        return "Resource temporarily unavailable";
    case EINPROGRESS:
        return "Operation now in progress";
    default:
        return std::strerror(aError);
    }
}

std::string LocalHostName() {
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays as terminator.
    if (!WinsockStarted() || ::gethostname(host, sizeof(host) - 1) != 0) {
        return {};
    }
    return host;
}

void TSocket::Close() noexcept {
    // Clearing the handle makes a second Close harmless and keeps a reused handle value from being
    // closed by mistake.
    if (fHandle != cNone) {
        ::closesocket(Handle(fHandle));
        fHandle = cNone;
    }
}

int TSocket::Connect(const TSocketAddress& aAddress, TSocketKind aKind, std::uint32_t aTimeoutMs) {
    // The old connection goes first, so after a failed Connect the object holds no socket.
    Close();
    if (!WinsockStarted()) {
        return ENETDOWN;
    }
    // Not inherited: a child process would keep the collector's connection open.
    const SOCKET socket =
        ::WSASocketW(aAddress.Family, aKind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM, 0,
                     nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return LastSocketError();
    }
    // Set before connect so that aTimeoutMs can bound it. The mode stays on afterwards: Send and
    // PeerClosed rely on WSAEWOULDBLOCK instead of blocking.
    u_long nonBlocking = 1;
    int error = 0;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        error = LastSocketError();
    } else if (::connect(socket, reinterpret_cast<const sockaddr*>(aAddress.Bytes),
                         static_cast<int>(aAddress.Length)) != 0) {
        error = LastSocketError();
        // The usual answer for a stream: the handshake goes on in the background. A datagram
        // connect only fixes the peer and normally skips this wait.
        if (error == EWOULDBLOCK || error == EINPROGRESS) {
            const int ready = WaitWritable(
                socket, static_cast<int>(std::min<std::uint32_t>(aTimeoutMs, INT_MAX)));
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0) {
                error = LastSocketError();
            } else {
                // Ready means connected or failed; SO_ERROR tells which, with 0 for connected.
                const int pending = SocketOption(socket, SO_ERROR);
                error = pending < 0 ? LastSocketError() : ErrnoOfSocketError(pending);
            }
        }
    }
    if (error != 0) {
        ::closesocket(socket);
        // The error was saved before closesocket, which can change the last error. The object
        // takes over the handle only past this point.
        return error;
    }
    fHandle = static_cast<std::intptr_t>(socket);
    return 0;
}

// Sends all of aData or returns an errno value. aSent holds the bytes Winsock accepted even on
// failure, so a caller can tell a partial send. Empty data returns 0 without a call to send.
int TSocket::Send(std::string_view aData, TDeadline aDeadline, std::size_t& aSent) noexcept {
    aSent = 0;
    const SOCKET socket = Handle(fHandle);
    while (aSent < aData.size()) {
        // send takes an int length, so larger data goes out in pieces.
        const int part = static_cast<int>(std::min<std::size_t>(aData.size() - aSent, INT_MAX));
        const int sent = ::send(socket, aData.data() + aSent, part, 0);
        if (sent != SOCKET_ERROR) {
            aSent += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = ErrnoOf(socket, ::WSAGetLastError());
        if (error != EWOULDBLOCK) {
            return error;
        }
        // The deadline is looked at only when the socket would block, so even a deadline already
        // past allows a first attempt.
        const int left = MillisecondsLeft(aDeadline);
        const int ready = left == 0 ? 0 : WaitWritable(socket, left);
        if (ready == 0) {
            return ETIMEDOUT;
        }
        if (ready < 0) {
            return LastSocketError();
        }
    }
    return 0;
}

int TSocket::TakePendingError() noexcept {
    const SOCKET socket = Handle(fHandle);
    const int error = SocketOption(socket, SO_ERROR);
    // A failed query (-1) is reported as no error, just like 0.
    return error <= 0 ? 0 : ErrnoOf(socket, error);
}

// Polls without waiting. It reads from the socket, so up to 256 bytes of waiting input are
// discarded by a call.
bool TSocket::PeerClosed() noexcept {
    const SOCKET socket = Handle(fHandle);
    fd_set readable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(socket, &readable);
    FD_SET(socket, &failed);
    timeval now{0, 0};
    // Nothing to read and no failure, or select itself failed: the peer is taken as still there.
    if (::select(0, &readable, nullptr, &failed, &now) <= 0) {
        return false;
    }
    if (FD_ISSET(socket, &failed)) {
        return true;
    }
    char scrap[256];
    const int got = ::recv(socket, scrap, sizeof(scrap), 0);
    // A read of 0 bytes is the peer's orderly close. Received data or WSAEWOULDBLOCK means the
    // connection is still open.
    return got == 0 || (got == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

} // namespace quillon::platform

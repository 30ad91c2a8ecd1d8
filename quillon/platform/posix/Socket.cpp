/*
 * Resolves names to socket addresses and runs deadline-bound I/O on one descriptor. An address
 * from ResolveAddresses or LocalSocketAddress goes to Connect, which opens a non-blocking socket
 * and keeps it in fHandle; Send and Receive then work on that handle and return 0 or an errno
 * value. Both try the system call first and poll only when it would block, so data that can move
 * at once is moved even if the deadline has passed. Connect closes an earlier handle itself, so
 * one TSocket can serve several attempts.
 */
#include "quillon/platform/Socket.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "quillon/platform/Descriptor.h"

namespace quillon::platform {

static_assert(sizeof(TSocketAddress::Bytes) >= sizeof(sockaddr_storage));

namespace {

/// Milliseconds left until aDeadline, at least 0, for poll.
int MillisecondsLeft(TSocket::TDeadline aDeadline) {
    // Cuts to whole milliseconds: 1.7 ms left gives 1, and 0.9 ms gives 0, which Send and Receive
    // take as time up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        aDeadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

std::vector<TSocketAddress> ResolveAddresses(const std::string& aHost, int aPort, TSocketKind aKind,
                                             std::string& aError) {
    std::vector<TSocketAddress> addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type is asked for, since getaddrinfo otherwise lists an address once for each
    // type.
    hints.ai_socktype = aKind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(aPort);
    const int result = ::getaddrinfo(aHost.c_str(), port.c_str(), &hints, &found);
    if (result != 0 || found == nullptr) {
        // Only EAI_SYSTEM leaves its cause in errno; the other results are getaddrinfo's own codes
        // with their own texts.
        aError = result == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(result);
        return addresses;
    }
    for (const addrinfo* one = found; one != nullptr; one = one->ai_next) {
        TSocketAddress address;
        if (one->ai_addrlen > sizeof(address.Bytes)) {
            continue;
        }
        std::memcpy(address.Bytes, one->ai_addr, one->ai_addrlen);
        address.Length = one->ai_addrlen;
        address.Family = one->ai_family;
        // Duplicates are dropped but the resolver's order is kept, so its preferred address still
        // comes first.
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
    return sizeof(sockaddr_un{}.sun_path) - 1;
}

TSocketAddress LocalSocketAddress(std::string_view aPath) {
    TSocketAddress address;
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, aPath.data(), std::min(aPath.size(), LocalSocketPathLimit()));
    std::memcpy(address.Bytes, &local, sizeof(local));
    // Counts the family field, the path and its terminating zero: with a two-byte family field,
    // "/tmp/q" gives 2 + 6 + 1 = 9.
    address.Length = static_cast<std::uint32_t>(offsetof(sockaddr_un, sun_path) + aPath.size() + 1);
    address.Family = AF_UNIX;
    return address;
}

std::string SocketAddressText(const TSocketAddress& aAddress) {
    if (aAddress.Family == AF_UNIX) {
        return reinterpret_cast<const sockaddr_un*>(aAddress.Bytes)->sun_path;
    }
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(aAddress.Bytes), aAddress.Length, host,
                      sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return aAddress.Family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                       : std::string(host) + ":" + port;
}

std::string SocketErrorText(int aError) {
    return std::strerror(aError);
}

std::string LocalHostName() {
    char host[256] = {};
    // One byte is held back so that the zeroed array still ends the name if gethostname cuts it.
    if (::gethostname(host, sizeof(host) - 1) != 0) {
        return {};
    }
    return host;
}

void TSocket::Close() noexcept {
    if (fHandle != cNone) {
        ::close(static_cast<int>(fHandle));
        // Forgotten at once, so that a second Close cannot hit a descriptor number the system has
        // given out again.
        fHandle = cNone;
    }
}

int TSocket::Connect(const TSocketAddress& aAddress, TSocketKind aKind, std::uint32_t aTimeoutMs) {
    Close();
    const int type = aKind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int fd =
        AboveStandardStreams(::socket(aAddress.Family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
        return errno;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(aAddress.Bytes), aAddress.Length) != 0) {
        int error = errno;
        // The attempt goes on in the background. The socket turns writable on success and failure
        // alike; SO_ERROR tells them apart and overwrites error, with 0 meaning connected.
        if (error == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(aTimeoutMs));
            socklen_t length = sizeof(error);
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            ::close(fd);
            return error;
        }
    }
    // Stored only once connected, so a failed attempt leaves fHandle at cNone.
    fHandle = fd;
    return 0;
}

int TSocket::Send(std::string_view aData, TDeadline aDeadline, std::size_t& aSent) noexcept {
    // Grows as bytes go out, so after a failure it still tells the caller how much the kernel had
    // taken.
    aSent = 0;
    const int fd = static_cast<int>(fHandle);
    while (aSent < aData.size()) {
        const ssize_t sent =
            ::send(fd, aData.data() + aSent, aData.size() - aSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            aSent += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return error;
        }
        pollfd wait{fd, POLLOUT, 0};
        const int left = MillisecondsLeft(aDeadline);
        int ready = 0;
        if (left > 0) {
            const TPeerWait waiting;
            ready = ::poll(&wait, 1, left);
        }
        if (ready == 0) {
            return ETIMEDOUT;
        }
        // Room, or an error that the next send names.
    }
    return 0;
}

int TSocket::TakePendingError() noexcept {
    int error = 0;
    // Reading SO_ERROR also clears it, so an error is reported once. A failed query counts as no
    // error.
    socklen_t length = sizeof(error);
    if (::getsockopt(static_cast<int>(fHandle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return 0;
    }
    return error;
}

// Looks without waiting, as poll gets a timeout of 0. Input has to be read to tell data from an
// end of stream, and up to 256 bytes of it are dropped: a later Receive does not see them.
bool TSocket::PeerClosed() noexcept {
    const int fd = static_cast<int>(fHandle);
    pollfd peer{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) <= 0) {
        return false;
    }
    char scrap[256];
    return (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
           ((peer.revents & POLLIN) != 0 && ::recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT) <= 0);
}

int TSocket::Receive(char* aBuffer, std::size_t aCapacity, TDeadline aDeadline,
                     std::size_t& aGot) noexcept {
    aGot = 0;
    const int fd = static_cast<int>(fHandle);
    for (;;) {
        const ssize_t got = ::recv(fd, aBuffer, aCapacity, MSG_DONTWAIT);
        if (got > 0) {
            aGot = static_cast<std::size_t>(got);
            return 0;
        }
        if (got == 0) {
            // The peer ended the stream in an orderly way, which callers get as an error like a
            // reset. A zero aCapacity would look the same, so the buffer must have room.
            return ECONNRESET;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return error;
        }
        pollfd wait{fd, POLLIN, 0};
        const int left = MillisecondsLeft(aDeadline);
        const int ready = left == 0 ? 0 : ::poll(&wait, 1, left);
        // An interrupted poll gives -1 and goes round to recv again, with the time left worked out
        // anew.
        if (ready == 0) {
            return ETIMEDOUT;
        }
    }
}

// Turns off Nagle's algorithm, so a small write goes out without waiting for the acknowledgement
// of an earlier one.
void TSocket::AskPromptly() noexcept {
    int one = 1;
    ::setsockopt(static_cast<int>(fHandle), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Linux does not keep TCP_QUICKACK set for good: the kernel may go back to delayed
// acknowledgements, so one call does not cover the whole connection.
void TSocket::AckPromptly() noexcept {
    int one = 1;
    ::setsockopt(static_cast<int>(fHandle), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

} // namespace quillon::platform

#pragma once

// Collectors made by a test in its own process, on private ports of 127.0.0.1: a UDP socket
// that receives datagrams, a TCP listener whose connections are read (or, deaf, never read),
// and a port held closed. The same code for POSIX sockets and Winsock.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::test {

#ifdef _WIN32
using TNativeSocket = SOCKET;
inline constexpr TNativeSocket cNoSocket = INVALID_SOCKET;
inline void CloseNative(TNativeSocket aSocket) {
    ::closesocket(aSocket);
}
inline void StartSockets() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        throw std::runtime_error("WSAStartup failed");
    }
}
#else
using TNativeSocket = int;
inline constexpr TNativeSocket cNoSocket = -1;
inline void CloseNative(TNativeSocket aSocket) {
    ::close(aSocket);
}
inline void StartSockets() {}
#endif

/// A socket of 127.0.0.1 bound to aPort (0: a free one), closed with the object.
class BoundSocket {
public:
    BoundSocket(int aType, int aPort = 0) {
        StartSockets();
        fSocket = ::socket(AF_INET, aType, 0);
        if (fSocket == cNoSocket) {
            throw std::runtime_error("socket failed");
        }
        const int yes = 1;
        ::setsockopt(fSocket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                     sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<unsigned short>(aPort));
        if (::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            CloseNative(fSocket);
            throw std::runtime_error("bind failed");
        }
        socklen_t length = sizeof(address);
        ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length);
        fPort = ntohs(address.sin_port);
    }
    ~BoundSocket() { Close(); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    int Port() const noexcept { return fPort; }
    TNativeSocket Native() const noexcept { return fSocket; }
    void Close() {
        if (fSocket != cNoSocket) {
            CloseNative(fSocket);
            fSocket = cNoSocket;
        }
    }

private:
    TNativeSocket fSocket = cNoSocket;
    int fPort = 0;
};

/// Whether aSocket has something to read within aTimeout.
inline bool Readable(TNativeSocket aSocket, std::chrono::milliseconds aTimeout) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(aSocket, &readable);
    timeval wait{static_cast<long>(aTimeout.count() / 1000),
                 static_cast<long>(aTimeout.count() % 1000 * 1000)};
    return ::select(static_cast<int>(aSocket) + 1, &readable, nullptr, nullptr, &wait) > 0;
}

/// Datagrams to a private port.
class UdpCollector {
public:
    explicit UdpCollector(int aPort = 0) : fSocket(SOCK_DGRAM, aPort) {}
    int Port() const noexcept { return fSocket.Port(); }
    /// The next datagram, waiting up to 10 s; empty when none came.
    std::string Receive() {
        if (!Readable(fSocket.Native(), std::chrono::seconds(10))) {
            return {};
        }
        std::string datagram(70000, '\0');
        const auto got =
            ::recv(fSocket.Native(), datagram.data(), static_cast<int>(datagram.size()), 0);
        datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return datagram;
    }

private:
    BoundSocket fSocket;
};

/// A TCP listener on a private port; its connections are accepted one at a time and read
/// as octet-counted frames. Deaf: a small receive buffer, and nothing ever read.
class TcpCollector {
public:
    explicit TcpCollector(int aPort = 0, bool aDeaf = false) : fListener(SOCK_STREAM, aPort) {
        if (aDeaf) {
            const int small = 4096;
            ::setsockopt(fListener.Native(), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<const char*>(&small), sizeof(small));
        }
        ::listen(fListener.Native(), 16);
    }
    ~TcpCollector() { CloseConnection(); }
    TcpCollector(const TcpCollector&) = delete;
    TcpCollector& operator=(const TcpCollector&) = delete;

    int Port() const noexcept { return fListener.Port(); }

    /// Takes the next connection (waiting up to 10 s); false when none came.
    bool Accept() {
        CloseConnection();
        if (!Readable(fListener.Native(), std::chrono::seconds(10))) {
            return false;
        }
        fConnection = ::accept(fListener.Native(), nullptr, nullptr);
        fPending.clear();
        return fConnection != cNoSocket;
    }

    /// The next aCount frames' messages, waiting up to 10 s for each; fewer when the time
    /// is up or the connection ends.
    std::vector<std::string> Frames(std::size_t aCount) {
        std::vector<std::string> frames;
        while (frames.size() < aCount) {
            const std::size_t space = fPending.find(' ');
            if (space != std::string::npos) {
                const std::size_t length = std::stoul(fPending.substr(0, space));
                if (fPending.size() >= space + 1 + length) {
                    frames.push_back(fPending.substr(space + 1, length));
                    fPending.erase(0, space + 1 + length);
                    continue;
                }
            }
            if (!Readable(fConnection, std::chrono::seconds(10))) {
                break;
            }
            char buffer[65536];
            const auto got = ::recv(fConnection, buffer, static_cast<int>(sizeof(buffer)), 0);
            if (got <= 0) {
                break;
            }
            fPending.append(buffer, static_cast<std::size_t>(got));
        }
        return frames;
    }

    void CloseConnection() {
        if (fConnection != cNoSocket) {
            CloseNative(fConnection);
            fConnection = cNoSocket;
        }
    }
    /// Closes the listener: connections to the port are refused from now on.
    void Stop() { fListener.Close(); }

private:
    BoundSocket fListener;
    TNativeSocket fConnection = cNoSocket;
    std::string fPending;
};

} // namespace quillon::test

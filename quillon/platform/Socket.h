#pragma once

// Client sockets of the network appenders: resolving a collector's addresses, connecting
// with a deadline, sending with a deadline, closing. Sockets are non-blocking; a send never
// raises SIGPIPE; on POSIX they are close-on-exec and never take descriptors 0, 1 or 2, on
// Windows not inherited by child processes (Winsock is started once, on first use).
//
// Errors are errno values on both systems (Winsock's are mapped to them), so that callers
// test and report them alike; SocketErrorText gives their text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::platform {

/// An address to connect to, in the system's own form.
struct TSocketAddress {
    alignas(8) unsigned char Bytes[128] = {};
    std::uint32_t Length = 0;
    int Family = 0; ///< AF_INET, AF_INET6, AF_UNIX
};

enum class TSocketKind : std::uint8_t { Stream, Datagram };

/// Every address of aHost at aPort for sockets of aKind, in the resolver's order and without
/// repeats: a client tries them in turn, as ordinary clients do. Empty when the host does
/// not resolve; aError then holds the resolver's reason.
std::vector<TSocketAddress> ResolveAddresses(const std::string& aHost, int aPort, TSocketKind aKind,
                                             std::string& aError);

/// The longest path of a local (Unix domain) socket; 0 where the library has none (Windows).
std::size_t LocalSocketPathLimit() noexcept;
/// The address of the local socket at aPath (at most LocalSocketPathLimit bytes, no NUL).
TSocketAddress LocalSocketAddress(std::string_view aPath);

/// "127.0.0.1:514", "[::1]:514", or a local socket's path.
std::string SocketAddressText(const TSocketAddress& aAddress);

/// The text of an errno value that a socket function returned ("Connection refused").
std::string SocketErrorText(int aError);

/// This machine's host name; empty when the system does not tell it.
std::string LocalHostName();

/// One non-blocking client socket; closed with the object.
class TSocket {
public:
    using TDeadline = std::chrono::steady_clock::time_point;

    TSocket() noexcept = default;
    ~TSocket() { Close(); }
    TSocket(TSocket&& aOther) noexcept : fHandle(aOther.fHandle) { aOther.fHandle = cNone; }
    TSocket& operator=(TSocket&& aOther) noexcept;
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    bool IsOpen() const noexcept { return fHandle != cNone; }
    void Close() noexcept;

    /// Opens a socket of aKind for aAddress's family and connects it; a stream socket waits
    /// up to aTimeoutMs for the peer (a datagram socket only remembers the address). 0, or
    /// the error (ETIMEDOUT when the time is up); the socket stays closed on an error.
    int Connect(const TSocketAddress& aAddress, TSocketKind aKind, std::uint32_t aTimeoutMs);

    /// Sends aData, waiting for room until aDeadline, however the system takes it in parts
    /// (a datagram goes whole or not at all). 0 once everything is taken; otherwise the
    /// error, ETIMEDOUT when the deadline passed. aSent: the bytes taken either way.
    int Send(std::string_view aData, TDeadline aDeadline, std::size_t& aSent) noexcept;

    /// The error that the socket holds and has not told yet (a datagram that the peer's host
    /// refused: ECONNREFUSED), taken off the socket; 0 when none.
    int TakePendingError() noexcept;

    /// Whether the peer of a connected stream socket has closed or reset the connection.
    /// Data that the peer sent is read and dropped.
    bool PeerClosed() noexcept;

    /// Reads what the peer sent into aBuffer, waiting for something until aDeadline. 0 with
    /// aGot > 0; ECONNRESET when the peer closed the connection; ETIMEDOUT when nothing came.
    /// POSIX only (the stream protocols that read answers are left out of the Windows build).
    int Receive(char* aBuffer, std::size_t aCapacity, TDeadline aDeadline,
                std::size_t& aGot) noexcept;

    /// For request-answer protocols that batch their own writes (POSIX only): AskPromptly
    /// sends every write at once (no Nagle delay), once after Connect; AckPromptly
    /// acknowledges what came without the delayed-ACK wait, after every read, so that a
    /// peer holding its next answers for our ACK is not kept waiting.
    void AskPromptly() noexcept;
    /// See AskPromptly.
    void AckPromptly() noexcept;

    /// The descriptor (POSIX) or SOCKET (Windows), for a layer on top such as TLS.
    std::intptr_t NativeHandle() const noexcept { return fHandle; }

private:
    static constexpr std::intptr_t cNone = -1;
    std::intptr_t fHandle = cNone; ///< a descriptor (POSIX) or a SOCKET (Windows)
};

inline TSocket& TSocket::operator=(TSocket&& aOther) noexcept {
    if (this != &aOther) {
        Close();
        fHandle = aOther.fHandle;
        aOther.fHandle = cNone;
    }
    return *this;
}

} // namespace quillon::platform

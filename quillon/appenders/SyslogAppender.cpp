#include "quillon/appenders/SyslogAppender.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "quillon/appenders/AppenderText.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/DateTime.h"
#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"

namespace quillon {

using platform::EArgumentException;
using platform::EInOutError;

namespace {

constexpr std::string_view cBom = "\xEF\xBB\xBF";
constexpr std::size_t cMinDatagram = 480;
constexpr std::size_t cMaxDatagram = 65507;

int SeverityOf(TLogType aType) {
    switch (aType) {
    case TLogType::Debug:
        return 7;
    case TLogType::Info:
        return 6;
    case TLogType::Warning:
        return 4;
    case TLogType::Error:
        return 3;
    }
    throw EQuillon("Invalid LogType");
}

/// A structured-data parameter value: '"', '\' and ']' escaped with a backslash.
void AppendParamValue(std::string_view aValue, std::string& aOut) {
    for (char c : aValue) {
        if (c == '"' || c == '\\' || c == ']') {
            aOut.push_back('\\');
        }
        aOut.push_back(c);
    }
}

/// The front end's extras as SD-PARAMs of the row's element: source="file:line",
/// function="...", then one per field, its name cut to an SD-NAME (1 to 32 printable ASCII
/// characters but '=', blank, ']' and '"'; others become '_'), its value valid UTF-8, escaped.
void AppendExtraParams(const TLogItem& aLogItem, std::string& aOut) {
    if (const TSourceLocation* source = aLogItem.Source()) {
        aOut.append(" source=\"");
        std::string place;
        appenders::AppendValidUtf8(SourceFileName(source->File), place);
        AppendParamValue(place, aOut);
        aOut.push_back(':');
        aOut.append(std::to_string(source->Line));
        aOut.append("\" function=\"");
        std::string function;
        appenders::AppendValidUtf8(source->Function, function);
        AppendParamValue(function, aOut);
        aOut.push_back('"');
    }
    for (const TLogField& field : aLogItem.Fields()) {
        aOut.push_back(' ');
        const std::string_view name = std::string_view(field.Name).substr(0, 32);
        if (name.empty()) {
            aOut.push_back('_');
        }
        for (const char c : name) {
            const bool allowed = c > ' ' && c < 127 && c != '=' && c != ']' && c != '"';
            aOut.push_back(allowed ? c : '_');
        }
        aOut.append("=\"");
        std::string value;
        appenders::AppendValidUtf8(field.Value, value);
        AppendParamValue(value, aOut);
        aOut.push_back('"');
    }
}

bool ValidSdId(std::string_view aId) {
    if (aId.empty() || aId.size() > 32) {
        return false;
    }
    for (char c : aId) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126 || c == '=' || c == ']' || c == '"') {
            return false;
        }
    }
    return true;
}

std::string Where(const TSyslogAppenderOptions& aOptions) {
    if (aOptions.Transport == TSyslogTransport::Local) {
        return aOptions.LocalPath;
    }
    return aOptions.Host + ":" + std::to_string(aOptions.Port);
}

[[noreturn]] void RaiseErrno(const std::string& aWhat, int aError) {
    throw EInOutError(aWhat + ": " + std::strerror(aError), aError);
}

struct TAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Family = AF_UNSPEC;
};

/// "127.0.0.1:514", "[::1]:514", or the socket's path.
std::string AddressText(const TAddress& aAddress) {
    if (aAddress.Family == AF_UNIX) {
        return reinterpret_cast<const sockaddr_un*>(&aAddress.Storage)->sun_path;
    }
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&aAddress.Storage), aAddress.Length, host,
                      sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return aAddress.Family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                       : std::string(host) + ":" + port;
}

/// Every address of the collector, in the resolver's order: a client tries them in turn,
/// so that "localhost" reaches a collector on 127.0.0.1 when ::1 comes first.
std::vector<TAddress> Resolve(const TSyslogAppenderOptions& aOptions) {
    std::vector<TAddress> addresses;
    TAddress address;
    if (aOptions.Transport == TSyslogTransport::Local) {
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, aOptions.LocalPath.data(), aOptions.LocalPath.size());
        std::memcpy(&address.Storage, &local, sizeof(local));
        address.Length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + aOptions.LocalPath.size() + 1);
        address.Family = AF_UNIX;
        addresses.push_back(address);
        return addresses;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = aOptions.Transport == TSyslogTransport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(aOptions.Port);
    const int result = ::getaddrinfo(aOptions.Host.c_str(), port.c_str(), &hints, &found);
    if (result != 0 || found == nullptr) {
        throw EQuillon("Cannot resolve syslog host \"" + aOptions.Host + "\": " +
                       (result == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(result)));
    }
    for (const addrinfo* one = found; one != nullptr; one = one->ai_next) {
        if (one->ai_addrlen > sizeof(address.Storage)) {
            continue;
        }
        std::memcpy(&address.Storage, one->ai_addr, one->ai_addrlen);
        address.Length = one->ai_addrlen;
        address.Family = one->ai_family;
        const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const TAddress& a) {
            return a.Length == address.Length &&
                   std::memcmp(&a.Storage, &address.Storage, address.Length) == 0;
        });
        if (!seen) {
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) {
        throw EQuillon("Cannot resolve syslog host \"" + aOptions.Host + "\": no usable address");
    }
    return addresses;
}

/// Milliseconds left until aDeadline, at least 0, for poll.
int MillisecondsLeft(platform::TMonotonicClock::time_point aDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        aDeadline - platform::TMonotonicClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

/// The error that a datagram socket holds for a datagram refused by the collector's host
/// (ICMP port unreachable), taken off the socket; 0 when none.
int PendingError(int aSocket) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(aSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return 0;
    }
    return error;
}

} // namespace

struct TQuillonSyslogAppender::TState {
    int Socket = -1;
    std::vector<TAddress> Addresses; ///< the collector's, as last resolved
    std::size_t Current = 0;         ///< the one Socket is connected to
    std::string HostName;
    std::string AppName;
    std::string ProcId;
    std::uint64_t Undelivered = 0;
    /// Rows that never reached the queue (told by the logger thread), not yet reported.
    std::atomic<std::uint64_t> NotQueued{0};
    appenders::TTimeStampRenderer Stamps;
    std::string Row;     ///< the rendered row, valid UTF-8
    std::string Message; ///< the message, reused
    std::string Frame;   ///< the TCP frame, reused

    ~TState() { Close(); }
    void Close() noexcept {
        if (Socket >= 0) {
            ::close(Socket);
            Socket = -1;
        }
    }
};

TQuillonSyslogAppender::TQuillonSyslogAppender(TSyslogAppenderOptions aOptions,
                                               std::string aLogFormat)
    : TQuillonAppenderBase(std::move(aLogFormat)), fOptions(std::move(aOptions)),
      fState(std::make_unique<TState>()) {
    if (fOptions.Transport == TSyslogTransport::Local) {
        if (fOptions.LocalPath.empty() ||
            fOptions.LocalPath.size() >= sizeof(sockaddr_un{}.sun_path) ||
            fOptions.LocalPath.find('\0') != std::string::npos) {
            throw EArgumentException("Syslog socket path must have 1 to " +
                                     std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                                     " bytes: \"" + fOptions.LocalPath + "\"");
        }
    } else {
        if (fOptions.Port < 1 || fOptions.Port > 65535) {
            throw EArgumentException("Syslog port must be 1 to 65535, not " +
                                     std::to_string(fOptions.Port));
        }
        if (fOptions.Host.empty() || fOptions.Host.find('\0') != std::string::npos) {
            throw EArgumentException("Syslog host must not be empty");
        }
    }
    if (static_cast<int>(fOptions.Facility) > 23 ||
        (static_cast<int>(fOptions.Facility) > 11 && static_cast<int>(fOptions.Facility) < 16)) {
        throw EArgumentException("Syslog facility " +
                                 std::to_string(static_cast<int>(fOptions.Facility)) +
                                 " does not exist");
    }
    if (!fOptions.StructuredDataId.empty() && !ValidSdId(fOptions.StructuredDataId)) {
        throw EArgumentException("Not an SD-ID (1 to 32 printable characters but '=', ']', "
                                 "'\"'): \"" +
                                 fOptions.StructuredDataId + "\"");
    }
    if (fOptions.MaxDatagramSize < cMinDatagram || fOptions.MaxDatagramSize > cMaxDatagram) {
        throw EArgumentException("Syslog datagram size must be 480 to 65507, not " +
                                 std::to_string(fOptions.MaxDatagramSize));
    }
    // A host that cannot be found is a configuration error the program should hear of now;
    // Setup resolves again, so a changed address is followed at every connection.
    Resolve(fOptions);

    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0) {
        host[0] = 0;
    }
    fState->HostName = appenders::PrintableAsciiField(host, 255);
    fState->AppName = appenders::PrintableAsciiField(
        fOptions.AppName.empty() ? platform::ModuleName() : fOptions.AppName, 48);
    fState->ProcId = std::to_string(platform::CurrentProcessId());
}

TQuillonSyslogAppender::~TQuillonSyslogAppender() = default;

std::uint64_t TQuillonSyslogAppender::UndeliveredCount() const noexcept {
    return fState->Undelivered + fState->NotQueued.load(std::memory_order_acquire);
}

void TQuillonSyslogAppender::RowsNotQueued(std::uint64_t aRows) noexcept {
    fState->NotQueued.fetch_add(aRows, std::memory_order_acq_rel);
}

namespace {

/// A non-blocking socket connected to aAddress (a datagram socket only remembers it), at
/// descriptor 3 or above; 0 and the descriptor in aFd, or the error.
int OpenConnected(const TAddress& aAddress, bool aStream, std::uint32_t aTimeoutMs, int& aFd) {
    aFd = -1;
    const int fd = platform::AboveStandardStreams(::socket(
        aAddress.Family, (aStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
        return errno;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&aAddress.Storage), aAddress.Length) != 0) {
        int error = errno;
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
    aFd = fd;
    return 0;
}

} // namespace

void TQuillonSyslogAppender::Connect() {
    TState& state = *fState;
    state.Close();
    state.Addresses = Resolve(fOptions);
    const bool stream = fOptions.Transport == TSyslogTransport::Tcp;
    std::string failures;
    int lastError = 0;
    for (std::size_t i = 0; i < state.Addresses.size(); ++i) {
        int fd = -1;
        lastError = OpenConnected(state.Addresses[i], stream, fOptions.TimeoutMs, fd);
        if (lastError == 0) {
            state.Socket = fd;
            state.Current = i;
            return;
        }
        failures += failures.empty() ? "" : "; ";
        failures += AddressText(state.Addresses[i]) + ": " + std::strerror(lastError);
    }
    if (state.Addresses.size() == 1) {
        RaiseErrno("Cannot connect to syslog at " + Where(fOptions), lastError);
    }
    throw EInOutError("Cannot connect to syslog at " + Where(fOptions) + " (" + failures + ")",
                      lastError);
}

void TQuillonSyslogAppender::Setup() {
    TQuillonAppenderBase::Setup();
    Connect();
}

void TQuillonSyslogAppender::TearDown() {
    fState->Close();
}

namespace {

/// The message of one row: header, then MSG. A datagram limit of 0 means no limit; with
/// one, the tag in the structured data and then MSG are cut at character boundaries.
void BuildMessage(const TSyslogAppenderOptions& aOptions, const std::string& aHostName,
                  const std::string& aAppName, const std::string& aProcId,
                  appenders::TTimeStampRenderer& aStamps, const TLogItem& aLogItem,
                  std::string_view aRow, std::size_t aLimit, std::string& aMessage) {
    const int pri = static_cast<int>(aOptions.Facility) * 8 + SeverityOf(aLogItem.LogType());
    aMessage.clear();
    aMessage.push_back('<');
    aMessage.append(std::to_string(pri));
    aMessage.push_back('>');
    std::string_view bom;
    if (aOptions.Format == TSyslogFormat::Rfc3164) {
        aStamps.Rfc3164(aLogItem.TimeStamp(), aMessage);
        aMessage.push_back(' ');
        aMessage.append(aAppName);
        aMessage.push_back('[');
        aMessage.append(aProcId);
        aMessage.append("]: ");
    } else {
        aMessage.append("1 ");
        aStamps.Rfc3339(aLogItem.TimeStamp(), aLogItem.UtcOffsetSeconds(), aMessage);
        aMessage.push_back(' ');
        aMessage.append(aHostName);
        aMessage.push_back(' ');
        aMessage.append(aAppName);
        aMessage.push_back(' ');
        aMessage.append(aProcId);
        aMessage.push_back(' ');
        aMessage.append(appenders::PrintableAsciiField(aLogItem.LogTag(), 32));
        aMessage.push_back(' ');
        if (aOptions.StructuredDataId.empty()) {
            aMessage.push_back('-');
        } else {
            std::string tag;
            appenders::AppendValidUtf8(aLogItem.LogTag(), tag);
            const std::size_t headerStart = aMessage.size();
            for (;;) {
                aMessage.resize(headerStart);
                aMessage.push_back('[');
                aMessage.append(aOptions.StructuredDataId);
                aMessage.append(" tid=\"");
                aMessage.append(std::to_string(aLogItem.ThreadID()));
                aMessage.append("\" tag=\"");
                AppendParamValue(tag, aMessage);
                aMessage.push_back('"');
                AppendExtraParams(aLogItem, aMessage);
                aMessage.push_back(']');
                const std::size_t needed = aMessage.size() + 1 + cBom.size();
                if (aLimit == 0 || needed <= aLimit || tag.empty()) {
                    break;
                }
                // Shorten the tag by what is too much (escapes may need another round).
                const std::size_t excess = needed - aLimit;
                tag.resize(
                    appenders::CutAtCharacter(tag, tag.size() > excess ? tag.size() - excess : 0));
            }
        }
        aMessage.push_back(' ');
        bom = cBom;
    }
    aMessage.append(bom);
    std::size_t rowBytes = aRow.size();
    if (aLimit != 0) {
        rowBytes = aMessage.size() >= aLimit
                       ? 0
                       : appenders::CutAtCharacter(aRow, aLimit - aMessage.size());
    }
    aMessage.append(aRow.substr(0, rowBytes));
}

} // namespace

std::string TQuillonSyslogAppender::FormatMessage(const TLogItem& aLogItem) {
    TState& state = *fState;
    state.Row.clear();
    appenders::AppendValidUtf8(FormatLog(aLogItem), state.Row);
    std::string message;
    BuildMessage(fOptions, state.HostName, state.AppName, state.ProcId, state.Stamps, aLogItem,
                 state.Row, 0, message);
    return message;
}

void TQuillonSyslogAppender::SendDatagram(const std::string& aMessage,
                                          std::chrono::steady_clock::time_point aDeadline) {
    TState& state = *fState;
    const bool udp = fOptions.Transport == TSyslogTransport::Udp;
    for (std::size_t tried = 1;; ++tried) {
        int error = 0;
        for (;;) {
            if (::send(state.Socket, aMessage.data(), aMessage.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
                // A collector's host that refused it has answered by now on a local network
                // (at once on loopback): the error waits on the socket.
                error = udp ? PendingError(state.Socket) : 0;
                break;
            }
            error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                break;
            }
            pollfd wait{state.Socket, POLLOUT, 0};
            const int left = MillisecondsLeft(aDeadline);
            if (left == 0 || (::poll(&wait, 1, left) < 0 && errno != EINTR)) {
                error = ETIMEDOUT;
                break;
            }
        }
        if (error == 0) {
            return;
        }
        // Nobody listens at this address: the next one may be the collector's (::1 first,
        // the collector on 127.0.0.1). The datagram goes there.
        if (udp && error == ECONNREFUSED && tried < state.Addresses.size()) {
            state.Close();
            state.Current = (state.Current + 1) % state.Addresses.size();
            int fd = -1;
            if (OpenConnected(state.Addresses[state.Current], false, 0, fd) == 0) {
                state.Socket = fd;
                continue;
            }
        }
        const std::string where =
            state.Addresses.size() == 1
                ? Where(fOptions)
                : Where(fOptions) + " (" + AddressText(state.Addresses[state.Current]) + ")";
        state.Close();
        RaiseErrno("Cannot send to syslog at " + where, error);
    }
}

void TQuillonSyslogAppender::Send(std::string& aMessage) {
    TState& state = *fState;
    if (state.Socket < 0) {
        throw EInOutError("Not connected to syslog at " + Where(fOptions), ENOTCONN);
    }
    // One deadline for the whole message, however the system takes it in parts.
    const platform::TMonotonicClock::time_point deadline =
        platform::TMonotonicClock::now() + std::chrono::milliseconds(fOptions.TimeoutMs);
    if (fOptions.Transport != TSyslogTransport::Tcp) {
        SendDatagram(aMessage, deadline);
        return;
    }
    // A collector that has closed the connection would still take a frame or two into the
    // socket's buffer and drop them unseen: look for its end before every frame.
    pollfd peer{state.Socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) > 0) {
        char scrap[256];
        const bool closed = (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
                            ((peer.revents & POLLIN) != 0 &&
                             ::recv(state.Socket, scrap, sizeof(scrap), MSG_DONTWAIT) <= 0);
        if (closed) {
            state.Close();
            throw EInOutError("The syslog collector at " + Where(fOptions) +
                                  " closed the connection",
                              ECONNRESET);
        }
    }
    state.Frame.clear();
    state.Frame.append(std::to_string(aMessage.size()));
    state.Frame.push_back(' ');
    state.Frame.append(aMessage);
    std::size_t done = 0;
    while (done < state.Frame.size()) {
        const ssize_t sent = ::send(state.Socket, state.Frame.data() + done,
                                    state.Frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd wait{state.Socket, POLLOUT, 0};
            const int left = MillisecondsLeft(deadline);
            const int ready = left == 0 ? 0 : ::poll(&wait, 1, left);
            if (ready != 0) {
                continue; // room, or an error that the next send names
            }
            // A collector that takes no more: part of a frame may be out, so the stream
            // cannot go on.
            state.Close();
            throw EInOutError("Cannot send to syslog at " + Where(fOptions) +
                                  ": the collector took " + std::to_string(done) + " of " +
                                  std::to_string(state.Frame.size()) + " bytes of a message in " +
                                  std::to_string(fOptions.TimeoutMs) + " ms",
                              ETIMEDOUT);
        }
        // Part of a frame may be out: the stream cannot go on.
        state.Close();
        RaiseErrno("Cannot send to syslog at " + Where(fOptions), error);
    }
}

void TQuillonSyslogAppender::SendReport(bool aAfterOutage) {
    TState& state = *fState;
    state.Undelivered += state.NotQueued.exchange(0, std::memory_order_acq_rel);
    if (state.Undelivered == 0) {
        return;
    }
    const TLogItem report(
        TLogType::Warning,
        std::to_string(state.Undelivered) + " rows were not delivered" +
            (aAfterOutage ? " while the connection was down" : " (the appender's queue was full)"),
        "");
    BuildMessage(fOptions, state.HostName, state.AppName, state.ProcId, state.Stamps, report,
                 report.LogMessage(),
                 fOptions.Transport == TSyslogTransport::Tcp ? 0 : fOptions.MaxDatagramSize,
                 state.Message);
    Send(state.Message);
    state.Undelivered = 0;
}

void TQuillonSyslogAppender::WriteLog(const TLogItem& aLogItem) {
    TState& state = *fState;
    try {
        // Rows that the full queue turned away while the collector was up are reported
        // before the next row.
        if (state.NotQueued.load(std::memory_order_acquire) != 0) {
            SendReport(false);
        }
        state.Row.clear();
        appenders::AppendValidUtf8(FormatLog(aLogItem), state.Row);
        const std::size_t limit =
            fOptions.Transport == TSyslogTransport::Tcp ? 0 : fOptions.MaxDatagramSize;
        BuildMessage(fOptions, state.HostName, state.AppName, state.ProcId, state.Stamps, aLogItem,
                     state.Row, limit, state.Message);
        Send(state.Message);
    } catch (...) {
        ++state.Undelivered;
        throw;
    }
}

void TQuillonSyslogAppender::TryToRestart(bool& Restarted) {
    Restarted = false;
    try {
        Connect();
        SendReport(true);
        Restarted = true;
    } catch (...) {
        fState->Close();
    }
}

} // namespace quillon

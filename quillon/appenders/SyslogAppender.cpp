#include "quillon/appenders/SyslogAppender.h"

#include <cerrno>

#include <atomic>
#include <chrono>
#include <vector>

#include "quillon/appenders/AppenderText.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Socket.h"
#include "quillon/platform/Tls.h"
#include "quillon/runtime/DateTime.h"

namespace quillon {

using platform::EArgumentException;
using platform::EInOutError;
using platform::TSocketAddress;
using platform::TSocketKind;

namespace {

constexpr std::string_view cBom = "\xEF\xBB\xBF";
// Both bounds are allowed values of MaxDatagramSize. The constructor's error text spells the two
// numbers out, so a change here needs one there.
constexpr std::size_t cMinDatagram = 480;
constexpr std::size_t cMaxDatagram = 65507;

int SeverityOf(TLogType aType) {
    switch (aType) {
    case TLogType::Trace:
    case TLogType::Debug:
        return 7;
    case TLogType::Info:
        return 6;
    case TLogType::Warning:
        return 4;
    case TLogType::Error:
        return 3;
    case TLogType::Critical:
        return 2;
    case TLogType::Off:
        break;
    }
    throw EQuillon("Invalid LogType");
}

// A NUL ends the message for collectors that read it as a C string (journald's syslog socket
// keeps only what comes before it): it goes as the text "\x00", so the rest is never hidden.
constexpr std::string_view cNulText = "\\x00";

/// A structured-data parameter value: '"', '\' and ']' escaped with a backslash, NUL as text.
void AppendParamValue(std::string_view aValue, std::string& aOut) {
    for (char c : aValue) {
        if (c == '\0') {
            aOut.append(cNulText);
            continue;
        }
        if (c == '"' || c == '\\' || c == ']') {
            aOut.push_back('\\');
        }
        aOut.push_back(c);
    }
}

/// The row as MSG takes it: valid UTF-8, NUL as text.
void AppendRow(std::string_view aRow, std::string& aOut) {
    appenders::AppendValidUtf8(aRow, aOut);
    if (aOut.find('\0') == std::string::npos) {
        return;
    }
    std::string row;
    row.reserve(aOut.size() + cNulText.size());
    for (const char c : aOut) {
        if (c == '\0') {
            row.append(cNulText);
        } else {
            row.push_back(c);
        }
    }
    aOut = std::move(row);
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
        // The cut counts bytes, and each byte that is not allowed becomes its own underscore:
        // "user id" gives "user_id", and a two-byte letter gives "__". Two different names may
        // therefore end up the same.
        const std::string_view name = std::string_view(field.Name).substr(0, 32);
        // An SD-NAME needs at least one character, so a nameless field is written as _="value".
        if (name.empty()) {
            aOut.push_back('_');
        }
        for (const char c : name) {
            // Holds whether char is signed or not: a byte from 0x80 up is either negative and
            // fails the first test, or above 126 and fails the second.
            const bool allowed = c > ' ' && c < 127 && c != '=' && c != ']' && c != '"';
            aOut.push_back(allowed ? c : '_');
        }
        aOut.append("=\"");
        std::string value;
        // The text is made valid UTF-8 first and escaped afterwards; the escapes add only ASCII,
        // so the result stays valid.
        appenders::AppendValidUtf8(field.Value, value);
        AppendParamValue(value, aOut);
        aOut.push_back('"');
    }
}

// Unlike a field's name, an SD-ID is never repaired: the constructor refuses a bad one. An empty
// ID is false here too, so the caller has to let it through beforehand, as it means "no structured
// data".
bool ValidSdId(std::string_view aId) {
    if (aId.empty() || aId.size() > 32) {
        return false;
    }
    for (char c : aId) {
        // Compared as an unsigned byte, so that bytes from 0x80 up land above 126 instead of
        // turning negative.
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

// The error number goes into the exception as well as into the text, so a caller can test it
// without parsing.
[[noreturn]] void RaiseErrno(const std::string& aWhat, int aError) {
    throw EInOutError(aWhat + ": " + platform::SocketErrorText(aError), aError);
}

TSocketKind KindOf(const TSyslogAppenderOptions& aOptions) noexcept {
    return aOptions.Transport == TSyslogTransport::Tcp ? TSocketKind::Stream
                                                       : TSocketKind::Datagram;
}

/// Every address of the collector, in the resolver's order: a client tries them in turn,
/// so that "localhost" reaches a collector on 127.0.0.1 when ::1 comes first.
std::vector<TSocketAddress> Resolve(const TSyslogAppenderOptions& aOptions) {
    // The result is never empty: a local path gives one address, and a lookup without any raises.
    // Connect and the modulo in SendDatagram rely on that.
    if (aOptions.Transport == TSyslogTransport::Local) {
        return {platform::LocalSocketAddress(aOptions.LocalPath)};
    }
    std::string error;
    std::vector<TSocketAddress> addresses =
        platform::ResolveAddresses(aOptions.Host, aOptions.Port, KindOf(aOptions), error);
    if (addresses.empty()) {
        throw EQuillon("Cannot resolve syslog host \"" + aOptions.Host + "\": " + error);
    }
    return addresses;
}

platform::TTlsSettings TlsSettings(const TSyslogAppenderOptions& aOptions) {
    const TSyslogTlsOptions& tls = aOptions.Tls;
    return {tls.CaFile, tls.CertFile, tls.KeyFile, tls.PinnedSha256,
            tls.ServerName.empty() ? aOptions.Host : tls.ServerName};
}

} // namespace

struct TQuillonSyslogAppender::TState {
    platform::TSocket Socket;
    platform::TTlsSession Tls;             ///< open over Socket when TLS is asked for
    std::vector<TSocketAddress> Addresses; ///< the collector's, as last resolved
    std::size_t Current = 0;               ///< the one Socket is connected to
    std::string HostName;
    std::string AppName;
    std::string ProcId;
    // Failed writes plus whatever SendReport has taken over from NotQueued. It goes back to 0 only
    // after a report has been sent.
    std::uint64_t Undelivered = 0;
    /// Rows that never reached the queue (told by the logger thread), not yet reported.
    std::atomic<std::uint64_t> NotQueued{0};
    appenders::TTimeStampRenderer Stamps;
    std::string Row;     ///< the rendered row, valid UTF-8
    std::string Message; ///< the message, reused
    std::string Frame;   ///< the TCP frame, reused

    void Close() noexcept {
        Tls.Close();
        Socket.Close();
    }
    int SendStream(std::string_view aData, platform::TSocket::TDeadline aDeadline,
                   std::size_t& aSent) noexcept {
        return Tls.IsOpen() ? Tls.Send(aData, aDeadline, aSent)
                            : Socket.Send(aData, aDeadline, aSent);
    }
    bool StreamClosed() noexcept { return Tls.IsOpen() ? Tls.PeerClosed() : Socket.PeerClosed(); }
};

TQuillonSyslogAppender::TQuillonSyslogAppender(TSyslogAppenderOptions aOptions,
                                               std::string aLogFormat)
    : TQuillonAppenderBase(std::move(aLogFormat)), fOptions(std::move(aOptions)),
      fState(std::make_unique<TState>()) {
    if (fOptions.Transport == TSyslogTransport::Local) {
        const std::size_t limit = platform::LocalSocketPathLimit();
        if (limit == 0) {
            throw EArgumentException("This system has no local syslog socket: use Udp or Tcp");
        }
        if (fOptions.LocalPath.empty() || fOptions.LocalPath.size() > limit ||
            fOptions.LocalPath.find('\0') != std::string::npos) {
            throw EArgumentException("Syslog socket path must have 1 to " + std::to_string(limit) +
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
    if (fOptions.Tls.Enabled) {
        if (fOptions.Transport != TSyslogTransport::Tcp) {
            throw EArgumentException("Syslog over TLS needs the Tcp transport");
        }
        const std::string problem = platform::CheckTlsSettings(TlsSettings(fOptions));
        if (!problem.empty()) {
            throw EArgumentException("Syslog over TLS: " + problem);
        }
    }
    // A host that cannot be found is a configuration error the program should hear of now;
    // Setup resolves again, so a changed address is followed at every connection.
    Resolve(fOptions);

    fState->HostName = appenders::PrintableAsciiField(platform::LocalHostName(), 255);
    fState->AppName = appenders::PrintableAsciiField(
        fOptions.AppName.empty() ? platform::ModuleName() : fOptions.AppName, 48);
    fState->ProcId = std::to_string(platform::CurrentProcessId());
}

// Defined here, where TState is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
TQuillonSyslogAppender::~TQuillonSyslogAppender() = default;

std::uint64_t TQuillonSyslogAppender::UndeliveredCount() const noexcept {
    return fState->Undelivered + fState->NotQueued.load(std::memory_order_acquire);
}

// Only adds to the atomic counter. Nothing is sent from here, because the socket and the buffers
// are in use by the worker; the rows show up in the next report.
void TQuillonSyslogAppender::RowsNotQueued(std::uint64_t aRows) noexcept {
    fState->NotQueued.fetch_add(aRows, std::memory_order_acq_rel);
}

void TQuillonSyslogAppender::Connect() {
    TState& state = *fState;
    state.Close();
    state.Addresses = Resolve(fOptions);
    std::string failures;
    int lastError = 0;
    for (std::size_t i = 0; i < state.Addresses.size(); ++i) {
        lastError = state.Socket.Connect(state.Addresses[i], KindOf(fOptions), fOptions.TimeoutMs);
        if (lastError == 0) {
            state.Current = i;
            if (fOptions.Tls.Enabled) {
                // A refused handshake is not an unreachable address: no other is tried, and
                // nothing goes out in the clear.
                const std::string refused =
                    state.Tls.Handshake(state.Socket, TlsSettings(fOptions),
                                        platform::TSocket::TDeadline::clock::now() +
                                            std::chrono::milliseconds(fOptions.TimeoutMs));
                if (!refused.empty()) {
                    state.Close();
                    throw EInOutError("TLS handshake with syslog at " + Where(fOptions) +
                                          " failed: " + refused,
                                      EPROTO);
                }
            }
            return;
        }
        failures += failures.empty() ? "" : "; ";
        failures += platform::SocketAddressText(state.Addresses[i]) + ": " +
                    platform::SocketErrorText(lastError);
    }
    if (state.Addresses.size() == 1) {
        RaiseErrno("Cannot connect to syslog at " + Where(fOptions), lastError);
    }
    throw EInOutError("Cannot connect to syslog at " + Where(fOptions) + " (" + failures + ")",
                      lastError);
}

// The base goes first: it calls ReserveStandardStreams before Connect opens a socket, and resets
// the stamp cache that FormatLog uses.
void TQuillonSyslogAppender::Setup() {
    TQuillonAppenderBase::Setup();
    Connect();
}

// The counts of lost rows stay, so a later TryToRestart can still report them. Until then Send
// raises ENOTCONN.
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
    // PRI is facility times 8 plus severity: User (1) with a Warning (4) gives 12, Local0 (16)
    // with Info (6) gives 134.
    const int pri = static_cast<int>(aOptions.Facility) * 8 + SeverityOf(aLogItem.LogType());
    aMessage.clear();
    aMessage.push_back('<');
    aMessage.append(std::to_string(pri));
    aMessage.push_back('>');
    std::string_view bom;
    // The traditional format has no byte order mark, so bom stays empty there. A User/Info row
    // reads "<14>", the stamp, then "app[123]: " and the row.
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
        // As MSGID the tag has to be printable ASCII of at most 32 characters. The structured data
        // below carries it in UTF-8, shortened only when a datagram would get too long.
        aMessage.append(appenders::PrintableAsciiField(aLogItem.LogTag(), 32));
        aMessage.push_back(' ');
        if (aOptions.StructuredDataId.empty()) {
            aMessage.push_back('-');
        } else {
            // The loop shortens this copy, never the item's own tag. It is valid UTF-8 before the
            // first cut, so that character boundaries can be found.
            std::string tag;
            appenders::AppendValidUtf8(aLogItem.LogTag(), tag);
            const std::size_t headerStart = aMessage.size();
            for (;;) {
                // Each round drops the previous element and writes it again with the shorter tag.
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
                // Counts ahead the blank and the three bytes of the byte order mark that follow
                // the element, so that they fit as well. The row may be left with no room at all.
                const std::size_t needed = aMessage.size() + 1 + cBom.size();
                if (aLimit == 0 || needed <= aLimit || tag.empty()) {
                    break;
                }
                // Shorten the tag by what is too much (escapes may need another round).
                const std::size_t excess = needed - aLimit;
                // With a limit of 480 and 500 bytes needed the excess is 20, so a tag of 50 bytes
                // is cut to 30 or just below, at a character boundary. A tag no longer than the
                // excess is dropped whole; the comparison keeps the unsigned subtraction from
                // wrapping.
                tag.resize(
                    appenders::CutAtCharacter(tag, tag.size() > excess ? tag.size() - excess : 0));
            }
        }
        aMessage.push_back(' ');
        bom = cBom;
    }
    aMessage.append(bom);
    // The row gets what the header leaves: with a limit of 2048 and 150 bytes so far, up to 1898
    // bytes. The size is compared first because the subtraction is unsigned and would wrap to a
    // huge number.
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
    AppendRow(FormatLog(aLogItem), state.Row);
    std::string message;
    BuildMessage(fOptions, state.HostName, state.AppName, state.ProcId, state.Stamps, aLogItem,
                 state.Row, 0, message);
    return message;
}

// Sends to the current address and moves on only when a UDP datagram is refused. With two
// addresses there are at most two attempts; every other error, and a refusal by the last address,
// closes the socket and raises.
void TQuillonSyslogAppender::SendDatagram(const std::string& aMessage,
                                          std::chrono::steady_clock::time_point aDeadline) {
    TState& state = *fState;
    const bool udp = fOptions.Transport == TSyslogTransport::Udp;
    for (std::size_t tried = 1;; ++tried) {
        std::size_t sent = 0;
        int error = state.Socket.Send(aMessage, aDeadline, sent);
        if (error == 0 && udp) {
            // A collector's host that refused it has answered by now on a local network
            // (at once on loopback): the error waits on the socket.
            error = state.Socket.TakePendingError();
        }
        if (error == 0) {
            return;
        }
        // Nobody listens at this address: the next one may be the collector's (::1 first,
        // the collector on 127.0.0.1). The datagram goes there.
        if (udp && error == ECONNREFUSED && tried < state.Addresses.size()) {
            // Wraps round, because Current may start anywhere in the list: with two addresses and
            // Current at 1, the next is 0. That is why the attempts are counted in tried and not
            // read off the index.
            state.Current = (state.Current + 1) % state.Addresses.size();
            if (state.Socket.Connect(state.Addresses[state.Current], TSocketKind::Datagram, 0) ==
                0) {
                continue;
            }
        }
        const std::string where =
            state.Addresses.size() == 1
                ? Where(fOptions)
                : Where(fOptions) + " (" +
                      platform::SocketAddressText(state.Addresses[state.Current]) + ")";
        state.Close();
        RaiseErrno("Cannot send to syslog at " + where, error);
    }
}

void TQuillonSyslogAppender::Send(std::string& aMessage) {
    TState& state = *fState;
    if (!state.Socket.IsOpen()) {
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
    if (state.StreamClosed()) {
        state.Close();
        throw EInOutError("The syslog collector at " + Where(fOptions) + " closed the connection",
                          ECONNRESET);
    }
    state.Frame.clear();
    state.Frame.append(std::to_string(aMessage.size()));
    state.Frame.push_back(' ');
    state.Frame.append(aMessage);
    std::size_t done = 0;
    const int error = state.SendStream(state.Frame, deadline, done);
    if (error == 0) {
        return;
    }
    const std::string tlsError = error == EPROTO ? state.Tls.ErrorText() : std::string();
    // Part of a frame may be out: the stream cannot go on.
    state.Close();
    if (error == ETIMEDOUT) {
        // A collector that takes no more.
        throw EInOutError("Cannot send to syslog at " + Where(fOptions) + ": the collector took " +
                              std::to_string(done) + " of " + std::to_string(state.Frame.size()) +
                              " bytes of a message in " + std::to_string(fOptions.TimeoutMs) +
                              " ms",
                          ETIMEDOUT);
    }
    if (!tlsError.empty()) {
        throw EInOutError("Cannot send to syslog at " + Where(fOptions) + ": " + tlsError, error);
    }
    RaiseErrno("Cannot send to syslog at " + Where(fOptions), error);
}

void TQuillonSyslogAppender::SendReport(bool aAfterOutage) {
    TState& state = *fState;
    state.Undelivered += state.NotQueued.exchange(0, std::memory_order_acq_rel);
    if (state.Undelivered == 0) {
        return;
    }
    const TLogItem report(TLogType::Warning,
                          appenders::UndeliveredRowsText(state.Undelivered, aAfterOutage), "");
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
        AppendRow(FormatLog(aLogItem), state.Row);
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
    } catch (const std::exception& e) {
        fState->Close();
        RestartFailed(e.what());
    } catch (...) {
        fState->Close();
    }
}

} // namespace quillon

#pragma once

// The syslog appender: every row becomes one RFC 5424 message to a syslog collector (rsyslog,
// syslog-ng, ...) over UDP, over TCP, or to the local socket.
//
//   quillon::TSyslogAppenderOptions options;
//   options.Transport = quillon::TSyslogTransport::Tcp;
//   options.Host = "127.0.0.1";
//   options.Port = 514;
//   auto syslog = std::make_shared<quillon::TQuillonSyslogAppender>(options);
//
// A message reads
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID [quillon@32473 tid="..." tag="..."] MSG
// with PRI from the facility and the level (Debug 7, Info 6, Warning 4, Error 3), the item's
// own time stamp with milliseconds and the local UTC offset, the tag as MSGID and as a
// structured-data parameter, and the row (by default the message alone) as MSG, in UTF-8
// after a byte order mark. No transport delimits messages by line, so a row with line breaks
// is one message on each; a NUL, which ends the message for collectors that read C strings,
// is written as the text \x00 in MSG and in the structured data.
//
// Over TLS (Tls.Enabled, Tcp only) every connection starts with a handshake that checks the
// collector's certificate; a refused one is a connection that failed, with its reason.
//
// A host name is resolved at every connection and each of its addresses is tried in turn,
// as ordinary clients do (over UDP, an address whose host refuses the datagram passes it to
// the next one). The appender's sockets never take descriptors 0, 1 or 2.
//
// Each message has one deadline, TimeoutMs, however the system takes it in parts; a message
// that cannot be sent by then, or at all, fails its row: the worker pauses the appender and
// offers it a restart, which connects anew. Every row of this appender that was lost
// meanwhile is counted (failed writes and rows that its full queue turned away), and the
// first message after the restart says how many: "N rows were not delivered while the
// connection was down". Rows turned away by a full queue while the collector is up are
// reported before the next row: "N rows were not delivered (the appender's queue was full)".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"

namespace quillon {

enum class TSyslogTransport : std::uint8_t {
    Udp,   ///< one datagram per row, cut to MaxDatagramSize
    Tcp,   ///< a stream with octet-counting framing (RFC 6587): "LENGTH SP MESSAGE"
    Local, ///< a datagram to the local socket (LocalPath), cut to MaxDatagramSize
};

enum class TSyslogFormat : std::uint8_t {
    Rfc5424, ///< the structured format above
    /// The traditional format that local daemons take: "<PRI>Mmm dd hh:mm:ss APP-NAME[PID]: MSG"
    /// (no host, no tag: put the tag into the row layout to keep it).
    Rfc3164,
};

/// Syslog facilities with their codes.
enum class TSyslogFacility : std::uint8_t {
    Kern = 0,
    User = 1,
    Mail = 2,
    Daemon = 3,
    Auth = 4,
    Syslog = 5,
    Lpr = 6,
    News = 7,
    Uucp = 8,
    Cron = 9,
    AuthPriv = 10,
    Ftp = 11,
    Local0 = 16,
    Local1 = 17,
    Local2 = 18,
    Local3 = 19,
    Local4 = 20,
    Local5 = 21,
    Local6 = 22,
    Local7 = 23,
};

/// TLS for a stream to a collector (RFC 5425 for syslog: the same octet-counted frames
/// inside TLS 1.2 or later). A handshake that is refused (unknown CA, wrong name, expired
/// certificate, no client certificate where one is demanded, an older protocol) fails the
/// connection with its reason; rows never go out in the clear instead.
struct QUILLON_API TSyslogTlsOptions {
    /// Whether the stream is encrypted.
    bool Enabled = false;
    /// PEM file of the certificate authorities that sign the collector's certificate;
    /// empty: the system's store.
    std::string CaFile;
    /// PEM client certificate and its private key, for collectors that demand one (mutual
    /// TLS). The key is read by the TLS library only and never appears in a fault line.
    std::string CertFile;
    /// The client certificate's private key (PEM).
    std::string KeyFile;
    /// SHA-256 fingerprint of the collector's certificate (hex, ':' separators allowed);
    /// empty: none. Without CaFile the pin alone identifies the collector (a self-signed
    /// certificate); with it, chain, name and pin must all hold.
    std::string PinnedSha256;
    /// The name the collector's certificate must carry; empty: Host.
    std::string ServerName;
};

/// Where and how the syslog appender sends its messages.
struct QUILLON_API TSyslogAppenderOptions {
    /// How messages travel: UDP, TCP or the local socket.
    TSyslogTransport Transport = TSyslogTransport::Udp;
    /// Collector of Udp and Tcp: a host name or a numeric address, and a port (1..65535).
    std::string Host = "127.0.0.1";
    /// The collector's port (Udp and Tcp).
    int Port = 514;
    /// The local socket's path.
    std::string LocalPath = "/dev/log";
    /// The message format (RFC 5424 or RFC 3164).
    TSyslogFormat Format = TSyslogFormat::Rfc5424;
    /// The facility of every message.
    TSyslogFacility Facility = TSyslogFacility::User;
    /// APP-NAME; empty: the executable's file name without its extension.
    std::string AppName;
    /// SD-ID of the structured data; empty: no structured data ("-").
    std::string StructuredDataId = "quillon@32473";
    /// Longest datagram in bytes (480..65507); a longer message has its row cut at a
    /// character boundary, never split into two datagrams.
    std::size_t MaxDatagramSize = 2048;
    /// Longest wait, in milliseconds, for a connection to one address, and for the whole of
    /// one message to be taken.
    std::uint32_t TimeoutMs = 5000;
    /// TLS for the Tcp transport (port 6514 by convention); see TSyslogTlsOptions.
    TSyslogTlsOptions Tls;
};

/// Sends rows to syslog. Every operation after the constructor runs on the appender's worker.
class QUILLON_API TQuillonSyslogAppender : public TQuillonAppenderBase {
public:
    /// Checks the options and resolves the host. Raises platform::EArgumentException for a
    /// bad port, an empty host or path, a path too long for a socket, a malformed SD-ID, a
    /// datagram size out of range, or TLS asked for a transport other than Tcp, in a build
    /// without TLS or with files that cannot be read; EQuillon for a host that cannot be
    /// resolved.
    /// aLogFormat renders MSG (see TQuillonAppenderBase); the default is the message alone.
    explicit TQuillonSyslogAppender(TSyslogAppenderOptions aOptions,
                                    std::string aLogFormat = "%3:s");
    ~TQuillonSyslogAppender() override;
    TQuillonSyslogAppender(const TQuillonSyslogAppender&) = delete;
    TQuillonSyslogAppender& operator=(const TQuillonSyslogAppender&) = delete;

    /// Base Setup, then resolves the host and connects (Tcp), or prepares the socket (Udp,
    /// Local). Raises EInOutError or EQuillon when that fails; the worker retries.
    void Setup() override;
    /// Sends one message. Raises EInOutError when the collector refuses it or the connection
    /// is down (the row is counted as not delivered).
    void WriteLog(const TLogItem& aLogItem) override;
    /// Closes the socket.
    void TearDown() override;
    /// Connects anew; Restarted becomes true once the report of the rows not delivered, if
    /// any, has been sent. Never raises.
    void TryToRestart(bool& Restarted) override;

    /// The message for an item as it goes out, without the TCP framing and not cut.
    std::string FormatMessage(const TLogItem& aLogItem);
    /// Rows not delivered since the last report, those turned away by the full queue too.
    std::uint64_t UndeliveredCount() const noexcept;
    /// Counts rows that never reached the queue, for the next report (logger thread).
    void RowsNotQueued(std::uint64_t aRows) noexcept override;
    /// The options given to the constructor.
    const TSyslogAppenderOptions& Options() const noexcept { return fOptions; }

private:
    struct TState;

    void Connect();
    void Send(std::string& aMessage);
    void SendDatagram(const std::string& aMessage, std::chrono::steady_clock::time_point aDeadline);
    /// Sends the report of the rows not delivered, when there are any.
    void SendReport(bool aAfterOutage);

    TSyslogAppenderOptions fOptions;
    std::unique_ptr<TState> fState;
};

} // namespace quillon

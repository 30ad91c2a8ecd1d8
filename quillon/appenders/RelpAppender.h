#pragma once

// The RELP appender: rows go to a collector (rsyslog's imrelp) as RFC 5424 messages over
// RELP, the Reliable Event Logging Protocol, in which the collector acknowledges every
// message. A row counts as delivered only once its acknowledgement has come back.
//
//   quillon::TRelpAppenderOptions options;
//   options.Host = "logs.example.net";
//   options.Port = 2514;
//   auto relp = std::make_shared<quillon::TQuillonRelpAppender>(options);
//
// Messages read exactly as the syslog appender's (see SyslogAppender.h), without the
// octet-counting frame: RELP frames them itself.
//
// What it promises when the collector or the network fails:
// - At most WindowSize rows are out without an acknowledgement. A full window holds the
//   appender's worker until acknowledgements come, never the program's threads: the
//   appender's queue takes the rows meanwhile, and reports what it turns away as any full
//   queue does.
// - When the connection breaks, the rows not acknowledged stay with the appender and are sent
//   again, in their order, once it has connected anew: nothing is lost across a collector
//   that is killed and restarted. A row arrives twice only when the collector took it and its
//   acknowledgement was lost with the connection; ResentCount says how many rows were sent
//   again, and a fault line says it at every reconnect.
// - While the collector is away, new rows join the unacknowledged ones until the window is
//   full; then the worker waits for the collector up to HoldMs. A collector away longer
//   than that pauses the appender as for any failed output: the row in hand is lost and
//   counted, the worker retries, and the first message after the restart says how many rows
//   were not delivered.
// - A row that the collector never acknowledges while connection after connection ends (one
//   it chokes on) is dropped after five of them, with a fault line that shows its start, so
//   that it cannot hold up the rows behind it for ever.
// - Every batch of rows, and so every Flush and the writer's release, waits for the
//   acknowledgements of what it sent (up to TimeoutMs while connected, HoldMs while the
//   collector is away). Rows still not acknowledged when the appender is torn down are
//   reported in a fault line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quillon/appenders/SyslogAppender.h"
#include "quillon/core/Quillon.h"
#include "quillon/export.h"

namespace quillon {

/// Where and how the RELP appender sends its messages.
struct QUILLON_API TRelpAppenderOptions {
    /// The collector: a host name or a numeric address.
    std::string Host = "127.0.0.1";
    /// The collector's RELP port (1..65535).
    int Port = 2514;
    /// TLS for the RELP stream (imrelp's tls="on"); see TSyslogTlsOptions.
    TSyslogTlsOptions Tls;
    /// The facility of every message.
    TSyslogFacility Facility = TSyslogFacility::User;
    /// APP-NAME; empty: the executable's file name without its extension.
    std::string AppName;
    /// SD-ID of the structured data; empty: no structured data ("-").
    std::string StructuredDataId = "quillon@32473";
    /// Most rows out without an acknowledgement (1..65536).
    std::size_t WindowSize = 128;
    /// Longest wait, in milliseconds, for a connection, for a message to be taken and for
    /// an acknowledgement; a collector silent that long has its connection dropped.
    std::uint32_t TimeoutMs = 5000;
    /// Longest wait, in milliseconds, for a collector that is away while rows wait for it;
    /// kept below the writer's stall time-out (10 s), after which a release leaves a worker
    /// that makes no progress behind.
    std::uint32_t HoldMs = 5000;
};

/// Sends rows over RELP and re-sends what was not acknowledged. Every operation after the
/// constructor runs on the appender's worker.
class QUILLON_API TQuillonRelpAppender : public TQuillonAppenderBase {
public:
    /// Checks the options and resolves the host. Raises platform::EArgumentException for a
    /// bad port, an empty host, a malformed SD-ID, a window out of range or TLS that cannot
    /// be had (see TQuillonSyslogAppender), and EQuillon for a host that cannot be resolved.
    /// aLogFormat renders MSG (see TQuillonAppenderBase); the default is the message alone.
    explicit TQuillonRelpAppender(TRelpAppenderOptions aOptions, std::string aLogFormat = "%3:s");
    ~TQuillonRelpAppender() override;
    TQuillonRelpAppender(const TQuillonRelpAppender&) = delete;
    TQuillonRelpAppender& operator=(const TQuillonRelpAppender&) = delete;

    /// Base Setup, then connects and opens the RELP session. Raises EInOutError when that
    /// fails; the worker retries.
    void Setup() override;
    /// Sends one row and waits for its acknowledgement.
    void WriteLog(const TLogItem& aLogItem) override;
    /// Sends the rows, up to WindowSize at a time, and waits for their acknowledgements.
    bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) override;
    /// Delivers what is not acknowledged yet (bounded by HoldMs), closes the session and
    /// reports what was left.
    void TearDown() override;
    /// Connects anew and sends again what was not acknowledged, then the report of the rows
    /// not delivered, if any. Never raises.
    void TryToRestart(bool& Restarted) override;
    /// Counts rows that never reached the queue, for the next report (logger thread).
    void RowsNotQueued(std::uint64_t aRows) noexcept override;

    /// The message for an item as it goes out, without the RELP frame.
    std::string FormatMessage(const TLogItem& aLogItem);
    /// Rows sent again after a reconnect, since the appender was made.
    std::uint64_t ResentCount() const noexcept;
    /// Rows sent and not acknowledged yet, with the rows waiting to be sent.
    std::size_t UnacknowledgedCount() const noexcept;
    /// The options given to the constructor.
    const TRelpAppenderOptions& Options() const noexcept { return fOptions; }

private:
    struct TState;

    /// Takes one row into the window, holding the worker while the window is full.
    void Take(const TLogItem& aLogItem);
    /// Waits until everything taken is acknowledged, within the bounds above.
    void AwaitAll();
    /// Connects when not connected, trying until aUntil (once, while the collector is known
    /// to be away); the window goes again on a new connection.
    bool Reach(std::chrono::steady_clock::time_point aUntil);
    /// Reads acknowledgements until the window holds fewer than aWindowBelow rows or
    /// nothing more is out; false when the connection was dropped.
    bool AwaitAcks(std::chrono::steady_clock::time_point aDeadline, std::size_t aWindowBelow);
    /// On a new connection: drops the first row of the window when the connections before
    /// kept ending without an acknowledgement while it was first (a row the collector
    /// cannot take), with a fault line.
    void DropAStuckFirstRow();
    /// Takes the acknowledgements that have come, without waiting.
    void PollAcks();
    /// Reports the rows that the collector answered with an error.
    void TellRefused();
    /// Adds a message at the window's end.
    void Queue(std::string aMessage);
    /// Adds the report of the rows not delivered, when there are any.
    void QueueReport(bool aAfterOutage);

    TRelpAppenderOptions fOptions;
    std::unique_ptr<TState> fState;
};

} // namespace quillon

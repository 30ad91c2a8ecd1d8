#pragma once

// The journald appender: every row becomes one entry of the systemd journal. Built when the
// library was configured with libsystemd; the header is installed only then.
//
//   auto journal = std::make_shared<quillon::TQuillonJournaldAppender>();
//   auto log = quillon::BuildLogWriter({journal});
//   log->Error("Cannot reach the database", "DB"); // journalctl QUILLON_TAG=DB
//
// An entry carries MESSAGE (the row; by default the message alone), PRIORITY (Debug 7,
// Info 6, Warning 4, Error 3), SYSLOG_IDENTIFIER, SYSLOG_PID, QUILLON_TAG, TID and the item's
// own time as SYSLOG_TIMESTAMP (RFC 3339 with milliseconds and the local UTC offset). Values
// may hold newlines: they are sent in the journal's binary-safe form.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"

namespace quillon {

namespace appenders {
class TTimeStampRenderer;
}

/// Sends each row to the systemd journal as one entry with structured fields (MESSAGE,
/// PRIORITY, SYSLOG_IDENTIFIER, the tag and the thread); built when libsystemd is found.
class QUILLON_API TQuillonJournaldAppender : public TQuillonAppenderBase {
public:
    /// aSyslogIdentifier: SYSLOG_IDENTIFIER; empty means the executable's file name without
    /// its extension. aLogFormat renders MESSAGE (see TQuillonAppenderBase).
    explicit TQuillonJournaldAppender(std::string aSyslogIdentifier = {},
                                      std::string aLogFormat = "%3:s");
    ~TQuillonJournaldAppender() override;
    TQuillonJournaldAppender(const TQuillonJournaldAppender&) = delete;
    TQuillonJournaldAppender& operator=(const TQuillonJournaldAppender&) = delete;

    /// Sends one entry. Raises EInOutError when the journal refuses it (journald not
    /// running, say); the row is counted as not delivered.
    void WriteLog(const TLogItem& aLogItem) override;
    void TearDown() override;
    /// Restarted becomes true once an entry reporting the rows not delivered, if any
    /// ("N rows were not delivered while the connection was down": failed writes and rows
    /// that the full queue turned away), has been taken by the journal; with none to report,
    /// once the journal's socket takes a connection. Never raises.
    void TryToRestart(bool& Restarted) override;
    /// Counts rows that never reached the queue, for the next report (logger thread). Rows
    /// turned away while the journal takes entries are reported before the next row ("N rows
    /// were not delivered (the appender's queue was full)").
    void RowsNotQueued(std::uint64_t aRows) noexcept override;

    /// The SYSLOG_IDENTIFIER of every entry.
    const std::string& SyslogIdentifier() const noexcept { return fIdentifier; }
    /// Rows not delivered since the last report, those turned away by the full queue too.
    std::uint64_t UndeliveredCount() const noexcept {
        return fUndelivered + fNotQueued.load(std::memory_order_acquire);
    }

private:
    void Send(const TLogItem& aLogItem, const std::string& aMessage);
    /// Sends the report of the rows not delivered, when there are any.
    void SendReport(bool aAfterOutage);

    std::string fIdentifier;
    std::string fPid;
    std::uint64_t fUndelivered = 0;
    std::atomic<std::uint64_t> fNotQueued{0};
    std::unique_ptr<appenders::TTimeStampRenderer> fStamps;
    std::string fRow;
};

} // namespace quillon

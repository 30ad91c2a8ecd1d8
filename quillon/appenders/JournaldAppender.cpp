#include "quillon/appenders/JournaldAppender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

#include "quillon/appenders/AppenderText.h"
#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"

namespace quillon {

namespace {

constexpr const char* cJournalSocket = "/run/systemd/journal/socket";

char PriorityOf(TLogType aType) {
    switch (aType) {
    case TLogType::Trace:
    case TLogType::Debug:
        return '7';
    case TLogType::Info:
        return '6';
    case TLogType::Warning:
        return '4';
    case TLogType::Error:
        return '3';
    case TLogType::Critical:
        return '2';
    case TLogType::Off:
        break;
    }
    throw EQuillon("Invalid LogType");
}

/// Whether journald takes connections on its socket now.
/// 0 when the journal's socket takes a connection, otherwise the errno.
int JournalReachable() {
    const int fd = platform::AboveStandardStreams(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        return errno;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, cJournalSocket, sizeof(address.sun_path) - 1);
    const int error =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0
                                                                                          : errno;
    ::close(fd);
    return error;
}

} // namespace

TQuillonJournaldAppender::TQuillonJournaldAppender(std::string aSyslogIdentifier,
                                                   std::string aLogFormat)
    : TQuillonAppenderBase(std::move(aLogFormat)),
      fIdentifier(aSyslogIdentifier.empty() ? platform::ModuleName()
                                            : std::move(aSyslogIdentifier)),
      fPid(std::to_string(platform::CurrentProcessId())),
      fStamps(std::make_unique<appenders::TTimeStampRenderer>()) {}

TQuillonJournaldAppender::~TQuillonJournaldAppender() = default;

namespace {

/// The front end's fields as journal fields: NAME=value per field, the name upper-cased and
/// cleaned to the journal's rules (A-Z, 0-9 and '_', not starting with '_' or a digit, at
/// most 64 bytes); a name the appender sets itself, or one that cleans to nothing or starts
/// with a digit, gets "FIELD_" before it. (The source location goes as CODE_FILE, CODE_LINE
/// and CODE_FUNC through sd_journal_sendv_with_location, in place of the appender's own.)
std::vector<std::string> ExtraFields(const TLogItem& aLogItem) {
    std::vector<std::string> extras;
    for (const TLogField& field : aLogItem.Fields()) {
        std::string name;
        for (const char c : field.Name) {
            if (c >= 'a' && c <= 'z') {
                name.push_back(static_cast<char>(c - 'a' + 'A'));
            } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                name.push_back(c);
            } else {
                name.push_back('_');
            }
        }
        name.erase(0, name.find_first_not_of('_'));
        static constexpr std::string_view cOwn[] = {
            "MESSAGE", "PRIORITY",  "SYSLOG_IDENTIFIER", "SYSLOG_PID", "QUILLON_TAG",
            "TID",     "CODE_FILE", "CODE_LINE",         "CODE_FUNC",  "SYSLOG_TIMESTAMP"};
        if (name.empty() || (name[0] >= '0' && name[0] <= '9') ||
            std::find(std::begin(cOwn), std::end(cOwn), name) != std::end(cOwn)) {
            name.insert(0, "FIELD_");
        }
        name.resize(std::min<std::size_t>(name.size(), 64));
        name.push_back('=');
        appenders::AppendValidUtf8(field.Value, name);
        extras.push_back(std::move(name));
    }
    return extras;
}

} // namespace

void TQuillonJournaldAppender::Send(const TLogItem& aLogItem, const std::string& aMessage) {
    // The journal keeps the item's own time only as text: the entry's time is its arrival.
    std::string timeStamp = "SYSLOG_TIMESTAMP=";
    fStamps->Rfc3339(aLogItem.TimeStamp(), aLogItem.UtcOffsetSeconds(), timeStamp);

    std::string message = "MESSAGE=";
    message.append(aMessage);
    std::string priority = "PRIORITY=";
    priority.push_back(PriorityOf(aLogItem.LogType()));
    std::string identifier = "SYSLOG_IDENTIFIER=";
    appenders::AppendValidUtf8(fIdentifier, identifier);
    const std::string pid = "SYSLOG_PID=" + fPid;
    std::string tag = "QUILLON_TAG=";
    appenders::AppendValidUtf8(aLogItem.LogTag(), tag);
    const std::string tid = "TID=" + std::to_string(aLogItem.ThreadID());

    const std::string* fields[] = {&message, &priority, &identifier, &pid, &tag, &tid, &timeStamp};
    iovec vector[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        vector[i].iov_base = const_cast<char*>(fields[i]->data());
        vector[i].iov_len = fields[i]->size();
    }
    // sd_journal_sendv drops an entry without a word when the journal's socket is missing:
    // that is a failed row here.
    if (::access(cJournalSocket, F_OK) != 0) {
        throw platform::EInOutError("Cannot send to the journal: systemd-journald is not running",
                                    ENOENT);
    }
    // sd_journal_sendv sends a value holding a newline in the binary-safe form by itself.
    const TSourceLocation* source = aLogItem.Source();
    const std::vector<std::string> extras = ExtraFields(aLogItem);
    std::vector<iovec> all;
    if (source != nullptr || !extras.empty()) {
        all.assign(std::begin(vector), std::end(vector));
        for (const std::string& extra : extras) {
            all.push_back(iovec{const_cast<char*>(extra.data()), extra.size()});
        }
    }
    int result = 0;
    if (source != nullptr) {
        std::string file = "CODE_FILE=";
        appenders::AppendValidUtf8(source->File, file);
        const std::string line = "CODE_LINE=" + std::to_string(source->Line);
        std::string function;
        appenders::AppendValidUtf8(source->Function, function);
        result = sd_journal_sendv_with_location(file.c_str(), line.c_str(), function.c_str(),
                                                all.data(), static_cast<int>(all.size()));
    } else if (!extras.empty()) {
        result = sd_journal_sendv(all.data(), static_cast<int>(all.size()));
    } else {
        result = sd_journal_sendv(vector, static_cast<int>(std::size(fields)));
    }
    if (result < 0) {
        throw platform::EInOutError(
            std::string("Cannot send to the journal: ") + std::strerror(-result), -result);
    }
}

void TQuillonJournaldAppender::RowsNotQueued(std::uint64_t aRows) noexcept {
    fNotQueued.fetch_add(aRows, std::memory_order_acq_rel);
}

void TQuillonJournaldAppender::SendReport(bool aAfterOutage) {
    fUndelivered += fNotQueued.exchange(0, std::memory_order_acq_rel);
    if (fUndelivered == 0) {
        return;
    }
    const TLogItem report(
        TLogType::Warning,
        std::to_string(fUndelivered) + " rows were not delivered" +
            (aAfterOutage ? " while the connection was down" : " (the appender's queue was full)"),
        "");
    Send(report, report.LogMessage());
    fUndelivered = 0;
}

void TQuillonJournaldAppender::WriteLog(const TLogItem& aLogItem) {
    try {
        // Rows that the full queue turned away while the journal was up are reported
        // before the next row.
        if (fNotQueued.load(std::memory_order_acquire) != 0) {
            SendReport(false);
        }
        fRow.clear();
        appenders::AppendValidUtf8(FormatLog(aLogItem), fRow);
        Send(aLogItem, fRow);
    } catch (const platform::EInOutError&) {
        ++fUndelivered;
        throw;
    }
}

void TQuillonJournaldAppender::TearDown() {
    // sd-journal keeps one socket for the whole process; it is not ours to close.
}

void TQuillonJournaldAppender::TryToRestart(bool& Restarted) {
    Restarted = false;
    try {
        if (UndeliveredCount() == 0) {
            const int error = JournalReachable();
            if (error != 0) {
                RestartFailed(std::string("Cannot connect to the journal at ") + cJournalSocket +
                              ": " + std::strerror(error));
                return;
            }
            Restarted = true;
            return;
        }
        SendReport(true);
        Restarted = true;
    } catch (const std::exception& e) {
        RestartFailed(e.what());
    } catch (...) {
        // failed all the same; no text to tell
    }
}

} // namespace quillon

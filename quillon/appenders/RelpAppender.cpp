/*
 * Delivers log rows to a RELP collector through a window of messages that stay in memory until the
 * collector has answered them. Take renders a row and puts it at the window's end, SendUnsent
 * frames and sends what this connection has not carried yet, and Pull and HandleFrames read the
 * answers and take the answered rows off. When a connection breaks, Drop marks the whole window as
 * unsent, and Reach connects again so that the next SendUnsent repeats it in order. Socket waits
 * run on real time, while holds for an absent collector run on the replaceable clock, so the two
 * kinds of deadline must not be mixed. The window has no lock; what other threads touch goes
 * through the atomics in TState.
 */
#include "quillon/appenders/RelpAppender.h"

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "quillon/appenders/AppenderText.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/Socket.h"
#include "quillon/platform/Tls.h"
#include "quillon/version.h"

namespace quillon {

using platform::EArgumentException;
using platform::EInOutError;
using platform::TSocket;
using TDeadline = TSocket::TDeadline;
using TClock = TDeadline::clock;

namespace {

// The largest number of nine digits, which is also the longest that ParseNumber accepts, so that
// the number of an answer can be read back.
constexpr std::uint32_t cLastTxnr = 999'999'999;
constexpr std::size_t cMaxWindow = 65536;
constexpr std::size_t cLongestFrameHeader = 64;
// The pause between connection attempts while rows wait, growing to the longest.
constexpr std::uint32_t cFirstPauseMs = 50;
constexpr std::uint32_t cLongestPauseMs = 1000;
// Connections in a row that ended without one acknowledgement, with the same row first in
// the window: that row is taken for the cause (a collector that chokes on it) and dropped,
// so that one row cannot hold up every other for ever.
constexpr int cStrikesForTheFirstRow = 5;

TSyslogAppenderOptions MessageOptions(const TRelpAppenderOptions& aOptions) {
    TSyslogAppenderOptions message;
    message.Transport = TSyslogTransport::Tcp;
    message.Host = aOptions.Host;
    message.Port = aOptions.Port;
    message.Facility = aOptions.Facility;
    message.AppName = aOptions.AppName;
    message.StructuredDataId = aOptions.StructuredDataId;
    message.TimeoutMs = aOptions.TimeoutMs;
    message.Tls = aOptions.Tls;
    return message;
}

/// A deadline of socket waits (real time).
TDeadline After(std::uint32_t aMs) {
    return TClock::now() + std::chrono::milliseconds(aMs);
}

/// A deadline of holds, on the replaceable clock: tests shorten them with the pauses.
TDeadline HoldFor(std::uint32_t aMs) {
    return platform::MonotonicNow() + std::chrono::milliseconds(aMs);
}

/// One frame that the collector sent: "TXNR SP COMMAND SP DATALEN [SP DATA] LF".
struct TFrame {
    // Trustworthy only after ParseFrame has returned Done: Command may already be overwritten when
    // it returns More or Bad.
    std::uint32_t Txnr = 0;
    std::string Command;
    std::string Data;
};

// More leaves the input untouched, so the caller appends what comes next and parses again from the
// frame's start.
enum class TParse : std::uint8_t { Done, More, Bad };

// Leaves aAt on the first byte that is not a digit. Digits that run to the end of the input give
// More, since the next read may continue the number: "12" may become "123 ".
TParse ParseNumber(std::string_view aIn, std::size_t& aAt, std::uint64_t& aValue) {
    const std::size_t start = aAt;
    aValue = 0;
    while (aAt < aIn.size() && aIn[aAt] >= '0' && aIn[aAt] <= '9') {
        aValue = aValue * 10 + static_cast<unsigned>(aIn[aAt] - '0');
        // The tenth digit is refused: 999999999 passes and 1000000000 is Bad. This bounds the data
        // length that a frame can announce and lets the transaction number fit 32 bits.
        if (++aAt - start > 9) {
            return TParse::Bad;
        }
    }
    if (aAt == aIn.size()) {
        return TParse::More;
    }
    // A byte is left here, so an empty number is an error and not a lack of input. Done therefore
    // promises that aIn[aAt] exists, which ParseFrame relies on for its next read.
    return aAt == start ? TParse::Bad : TParse::Done;
}

/// Takes the first whole frame off aIn.
TParse ParseFrame(std::string& aIn, TFrame& aFrame) {
    std::size_t at = 0;
    std::uint64_t txnr = 0;
    std::uint64_t length = 0;
    TParse state = ParseNumber(aIn, at, txnr);
    if (state != TParse::Done) {
        return state;
    }
    if (aIn[at++] != ' ') {
        return TParse::Bad;
    }
    const std::size_t command = at;
    while (at < aIn.size() && aIn[at] != ' ') {
        // Bounds the command's length, so that a stream without a space ends as Bad instead of
        // being buffered without limit.
        if (at - command > 32) {
            return TParse::Bad;
        }
        ++at;
    }
    if (at == aIn.size()) {
        return TParse::More;
    }
    aFrame.Command.assign(aIn, command, at - command);
    ++at;
    if ((state = ParseNumber(aIn, at, length)) != TParse::Done) {
        return state;
    }
    if (length > 0) {
        if (aIn[at++] != ' ') {
            return TParse::Bad;
        }
        // The extra 1 is the closing LF, so the check for it below stays in range. In "1 rsp 6 200
        // OK\n" the data starts at 8, and 8 + 6 + 1 = 15 is the whole size.
        if (aIn.size() < at + length + 1) {
            return TParse::More;
        }
        aFrame.Data.assign(aIn, at, length);
        at += length;
    } else {
        // Without data the LF follows the length directly, as in "1 serverclose 0\n", so at
        // already stands on it. The frame is reused between calls, and old data must not remain in
        // it.
        aFrame.Data.clear();
    }
    if (aIn[at] != '\n') {
        return TParse::Bad;
    }
    aFrame.Txnr = static_cast<std::uint32_t>(txnr);
    // One read can bring several frames; what follows this one stays at the front for the next
    // call.
    aIn.erase(0, at + 1);
    return TParse::Done;
}

/// "200 OK\n..." -> 200; 0 when the data carries no code.
int ResponseCode(std::string_view aData) {
    // Short data counts as no code. The callers compare with 200, so an answer without a readable
    // code is handled as a refusal.
    if (aData.size() < 3) {
        return 0;
    }
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (aData[i] < '0' || aData[i] > '9') {
            return 0;
        }
        code = code * 10 + (aData[i] - '0');
    }
    return code;
}

std::string FirstLine(std::string_view aData) {
    return std::string(aData.substr(0, aData.find('\n')));
}

} // namespace

// Everything about the connection and the rows in hand. The first SentHere entries of Window carry
// a Txnr that is valid on the current connection; the entries behind them wait to be sent. Whoever
// adds or removes entries must keep that split and call Count afterwards.
struct TQuillonRelpAppender::TState {
    struct TEntry {
        // Kept without the RELP frame, because a re-send wraps the same text in a new transaction
        // number.
        std::string Message;
        std::uint32_t Txnr = 0; ///< on the current connection, once sent there
        bool Sent = false;      ///< sent on some connection: another send is a re-send
    };

    explicit TState(const TRelpAppenderOptions& aOptions)
        : Formatter(MessageOptions(aOptions), std::string()) {}

    TQuillonSyslogAppender Formatter; ///< renders the messages, never connects
    TSocket Socket;
    platform::TTlsSession Tls;
    bool Connected = false;
    bool Away = false;         ///< the collector stayed away for a whole hold
    std::string Reason;        ///< why the last connection ended or could not be made
    std::deque<TEntry> Window; ///< in order: the sent ones first, then those still to send
    std::size_t SentHere = 0;  ///< entries at the front sent on this connection
    std::uint32_t NextTxnr = 1;
    // Bytes received that do not make a whole frame yet.
    std::string In;
    std::string Out;
    std::atomic<std::uint64_t> Resent{0};
    bool AckedHere = false;    ///< an acknowledgement came on this connection
    int Strikes = 0;           ///< connections in a row that ended without one
    std::uint64_t Refused = 0; ///< rows the collector answered with an error, not told yet
    std::string Refusal;
    std::uint64_t Undelivered = 0;
    std::atomic<std::uint64_t> NotQueued{0};
    std::atomic<std::size_t> Unacknowledged{0};

    // Ends the connection but keeps the rows: with SentHere at 0, SendUnsent starts again from the
    // window's front. In is emptied because half a frame of the old stream would spoil the first
    // answer on the next one. The entries' Sent flags stay, so that Reach can count the re-sends.
    void Drop(std::string aReason) noexcept {
        try {
            Reason = std::move(aReason);
        } catch (...) {
        }
        Tls.Close();
        Socket.Close();
        Connected = false;
        SentHere = 0;
        In.clear();
    }
    // Publishes the window's size for UnacknowledgedCount, which may not look at the deque itself
    // from another thread.
    void Count() noexcept { Unacknowledged.store(Window.size(), std::memory_order_release); }

    std::uint32_t TakeTxnr() noexcept {
        const std::uint32_t txnr = NextTxnr;
        // After 999999999 comes 1, so 0 is not handed out. The window is far smaller than this
        // range, so the rows in it cannot share a number.
        NextTxnr = NextTxnr == cLastTxnr ? 1 : NextTxnr + 1;
        return txnr;
    }
    // The length counts bytes of data alone: 2, "syslog" and "hello" give "2 syslog 5 hello\n".
    // Empty data leaves out its space too, as in "7 close 0\n".
    void AppendFrame(std::uint32_t aTxnr, std::string_view aCommand, std::string_view aData) {
        Out.append(std::to_string(aTxnr));
        Out.push_back(' ');
        Out.append(aCommand);
        Out.push_back(' ');
        Out.append(std::to_string(aData.size()));
        if (!aData.empty()) {
            Out.push_back(' ');
            Out.append(aData);
        }
        Out.push_back('\n');
    }
    /// Sends Out; false (and the connection dropped) when it cannot go.
    bool SendOut(std::uint32_t aTimeoutMs) {
        std::size_t sent = 0;
        const int error = Tls.IsOpen() ? Tls.Send(Out, After(aTimeoutMs), sent)
                                       : Socket.Send(Out, After(aTimeoutMs), sent);
        // Cleared on failure as well: the rows are still in the window, and their frames are built
        // anew, with new numbers, for the next connection.
        Out.clear();
        if (error == 0) {
            return true;
        }
        Drop(error == ETIMEDOUT
                 ? "the collector took no data for " + std::to_string(aTimeoutMs) + " ms"
             : error == EPROTO ? Tls.ErrorText()
                               : platform::SocketErrorText(error));
        return false;
    }
    /// Sends every row of the window not sent on this connection yet, in order.
    void SendUnsent(std::uint32_t aTimeoutMs) {
        for (std::size_t i = SentHere; i < Window.size() && Connected; ++i) {
            TEntry& entry = Window[i];
            entry.Txnr = TakeTxnr();
            entry.Sent = true;
            AppendFrame(entry.Txnr, "syslog", entry.Message);
            // Moved forward before the bytes have left. That is sound because a failed SendOut
            // drops the connection, which sets SentHere back to 0.
            SentHere = i + 1;
            // Small rows share one send, and a long window goes out in pieces of about 64 KiB
            // instead of one buffer of any size.
            if (Out.size() >= 65536 && !SendOut(aTimeoutMs)) {
                return;
            }
        }
        if (!Out.empty() && Connected) {
            SendOut(aTimeoutMs);
        }
        Out.clear();
    }

    /// Handles the whole frames that came: acknowledgements take their rows off the window.
    /// Rows that the collector refused are counted in aRefused, with its reason.
    void HandleFrames() {
        TFrame frame;
        for (;;) {
            const TParse parsed = ParseFrame(In, frame);
            if (parsed == TParse::More) {
                if (In.size() > cLongestFrameHeader && In.find(' ') == std::string::npos) {
                    Drop("the collector sent something that is not RELP");
                }
                return;
            }
            if (parsed == TParse::Bad) {
                Drop("the collector sent something that is not RELP");
                return;
            }
            if (frame.Command == "serverclose") {
                Drop("the collector closed the session");
                return;
            }
            // Other commands need no reaction here; their frame is already off In, so the loop
            // goes on with the next one.
            if (frame.Command != "rsp") {
                continue;
            }
            // Answers come in order; the search only guards against one that does not.
            const auto sentEnd = Window.begin() + static_cast<std::ptrdiff_t>(SentHere);
            const auto acked = std::find_if(Window.begin(), sentEnd, [&](const TEntry& aEntry) {
                return aEntry.Txnr == frame.Txnr;
            });
            if (acked == sentEnd) {
                continue;
            }
            // A refused row leaves the window like an accepted one, since sending it again would
            // hold up the rows behind it. It is counted here and reported by TellRefused.
            if (ResponseCode(frame.Data) != 200) {
                ++Refused;
                Refusal = FirstLine(frame.Data);
            }
            Window.erase(acked);
            // The erased entry was among the sent ones, so the border moves with it. Without this
            // the first unsent row would pass for sent and be skipped by SendUnsent.
            --SentHere;
            // A refusal counts too: it shows that the collector still answers, which is what
            // DropAStuckFirstRow asks about.
            AckedHere = true;
        }
    }

    /// Reads what came until aDeadline; false (connection dropped) on an error, aTimedOut on
    /// silence.
    bool Pull(TDeadline aDeadline, bool& aTimedOut) {
        char buffer[16384];
        std::size_t got = 0;
        const int error = Tls.IsOpen() ? Tls.Receive(buffer, sizeof(buffer), aDeadline, got)
                                       : Socket.Receive(buffer, sizeof(buffer), aDeadline, got);
        aTimedOut = error == ETIMEDOUT;
        if (error == 0) {
            Socket.AckPromptly();
            In.append(buffer, got);
            return true;
        }
        // A timeout keeps the connection, and the caller decides what silence means: AwaitAcks
        // drops the connection for it, PollAcks just stops reading.
        if (!aTimedOut) {
            Drop(error == ECONNRESET ? "the collector closed the connection"
                 : error == EPROTO   ? Tls.ErrorText()
                                     : platform::SocketErrorText(error));
        }
        return aTimedOut;
    }
};

TQuillonRelpAppender::TQuillonRelpAppender(TRelpAppenderOptions aOptions, std::string aLogFormat)
    : TQuillonAppenderBase(std::move(aLogFormat)), fOptions(std::move(aOptions)) {
    if (fOptions.WindowSize < 1 || fOptions.WindowSize > cMaxWindow) {
        throw EArgumentException("RELP window must be 1 to 65536 rows, not " +
                                 std::to_string(fOptions.WindowSize));
    }
    if (fOptions.Tls.Enabled && !platform::TlsAvailable()) {
        throw EArgumentException("RELP over TLS: " +
                                 platform::CheckTlsSettings(platform::TTlsSettings{}));
    }
    // The syslog appender checks host, port, SD-ID and TLS files, and renders the messages;
    // its rows come from this appender's layout or row callback.
    fState = std::make_unique<TState>(fOptions);
    // FormatMessage goes to Formatter, which calls back here for the row's text. Capturing this is
    // sound because the appender owns the formatter and cannot be copied.
    fState->Formatter.OnLogRow = [this](const TLogItem& aLogItem, std::string& aRow) {
        aRow = FormatLog(aLogItem);
    };
}

// Defined here because the unique_ptr needs the complete TState to delete it, and the header only
// declares that type.
TQuillonRelpAppender::~TQuillonRelpAppender() = default;

std::string TQuillonRelpAppender::FormatMessage(const TLogItem& aLogItem) {
    return fState->Formatter.FormatMessage(aLogItem);
}

std::uint64_t TQuillonRelpAppender::ResentCount() const noexcept {
    return fState->Resent;
}

std::size_t TQuillonRelpAppender::UnacknowledgedCount() const noexcept {
    return fState->Unacknowledged.load(std::memory_order_acquire);
}

void TQuillonRelpAppender::RowsNotQueued(std::uint64_t aRows) noexcept {
    // Runs on a logger thread while the worker may be collecting the count; QueueReport takes it
    // with an exchange, so that no addition is lost between reading and clearing.
    fState->NotQueued.fetch_add(aRows, std::memory_order_acq_rel);
}

namespace {

std::string Where(const TRelpAppenderOptions& aOptions) {
    return aOptions.Host + ":" + std::to_string(aOptions.Port);
}

/// Connects, runs the TLS handshake when asked and opens the RELP session; raises with the
/// reason when any of it fails.
void Open(const TRelpAppenderOptions& aOptions, TSocket& aSocket, platform::TTlsSession& aTls,
          std::string& aIn, std::string& aOut, std::uint32_t aTxnr) {
    std::string error;
    // Resolved at every connection, so a reconnect follows a host name that has come to mean
    // another address.
    const std::vector<platform::TSocketAddress> addresses = platform::ResolveAddresses(
        aOptions.Host, aOptions.Port, platform::TSocketKind::Stream, error);
    if (addresses.empty()) {
        throw EQuillon("Cannot resolve RELP host \"" + aOptions.Host + "\": " + error);
    }
    int lastError = 0;
    // Tries the addresses in order until one connects, each with its own TimeoutMs; when all fail,
    // the error of the last one is reported.
    for (const platform::TSocketAddress& address : addresses) {
        lastError = aSocket.Connect(address, platform::TSocketKind::Stream, aOptions.TimeoutMs);
        if (lastError == 0) {
            break;
        }
    }
    if (lastError == 0) {
        aSocket.AskPromptly();
    }
    if (lastError != 0) {
        throw EInOutError("Cannot connect to the RELP collector at " + Where(aOptions) + ": " +
                              platform::SocketErrorText(lastError),
                          lastError);
    }
    if (aOptions.Tls.Enabled) {
        const TSyslogTlsOptions& tls = aOptions.Tls;
        // An empty text means success; otherwise it is the reason. Without a ServerName the
        // handshake is given the host's name.
        const std::string refused =
            aTls.Handshake(aSocket,
                           {tls.CaFile, tls.CertFile, tls.KeyFile, tls.PinnedSha256,
                            tls.ServerName.empty() ? aOptions.Host : tls.ServerName},
                           After(aOptions.TimeoutMs));
        if (!refused.empty()) {
            aSocket.Close();
            throw EInOutError("TLS handshake with the RELP collector at " + Where(aOptions) +
                                  " failed: " + refused,
                              EPROTO);
        }
    }
    const std::string offers = std::string("relp_version=0\nrelp_software=quillon,") +
                               std::to_string(QUILLON_VERSION_MAJOR) + "." +
                               std::to_string(QUILLON_VERSION_MINOR) + "." +
                               std::to_string(QUILLON_VERSION_PATCH) + "\ncommands=syslog";
    aOut = std::to_string(aTxnr) + " open " + std::to_string(offers.size()) + " " + offers + "\n";
    std::size_t sent = 0;
    // One deadline for sending the offer and for its answer together.
    const TDeadline deadline = After(aOptions.TimeoutMs);
    int rc = aTls.IsOpen() ? aTls.Send(aOut, deadline, sent) : aSocket.Send(aOut, deadline, sent);
    aOut.clear();
    aIn.clear();
    TFrame frame;
    while (rc == 0) {
        // Parsing comes before reading; the first pass finds aIn empty, gets More and goes on to
        // receive. Bytes behind the answer stay in aIn for HandleFrames.
        const TParse parsed = ParseFrame(aIn, frame);
        if (parsed == TParse::Bad) {
            rc = EPROTO;
            break;
        }
        if (parsed == TParse::Done) {
            // The first whole frame decides: anything but a 200 answer to this very open ends the
            // attempt as a refusal.
            if (frame.Command == "rsp" && frame.Txnr == aTxnr && ResponseCode(frame.Data) == 200) {
                return;
            }
            aTls.Close();
            aSocket.Close();
            throw EInOutError("The RELP collector at " + Where(aOptions) +
                                  " refused the session: " + FirstLine(frame.Data),
                              ECONNREFUSED);
        }
        char buffer[4096];
        std::size_t got = 0;
        rc = aTls.IsOpen() ? aTls.Receive(buffer, sizeof(buffer), deadline, got)
                           : aSocket.Receive(buffer, sizeof(buffer), deadline, got);
        aIn.append(buffer, got);
    }
    const std::string reason =
        rc == EPROTO && !aTls.ErrorText().empty()
            ? aTls.ErrorText()
            : (rc == EPROTO ? std::string("not a RELP answer") : platform::SocketErrorText(rc));
    aTls.Close();
    aSocket.Close();
    throw EInOutError("Cannot open a RELP session with " + Where(aOptions) + ": " + reason, rc);
}

} // namespace

void TQuillonRelpAppender::Setup() {
    TQuillonAppenderBase::Setup();
    TState& state = *fState;
    state.Drop({});
    // Each session counts from 1: the open takes 1 and the first row takes 2.
    state.NextTxnr = 1;
    Open(fOptions, state.Socket, state.Tls, state.In, state.Out, state.TakeTxnr());
    // Set only after Open has returned; when it raises, the appender stays unconnected. Rows
    // already in the window remain there.
    state.Connected = true;
    state.Away = false;
}

void TQuillonRelpAppender::TearDown() {
    TState& state = *fState;
    try {
        // Gives the rows a last chance, within HoldMs. An exception must not keep the close and
        // the report of the lost rows from running.
        AwaitAll();
    } catch (...) {
    }
    if (state.Connected) {
        // An orderly end: the collector answers the close once it has everything.
        try {
            state.AppendFrame(state.TakeTxnr(), "close", {});
            if (state.SendOut(fOptions.TimeoutMs)) {
                bool timedOut = false;
                // Waits at most one second for the farewell, even with the default TimeoutMs of
                // 5000; a smaller TimeoutMs shortens it further.
                const TDeadline deadline = After(std::min<std::uint32_t>(fOptions.TimeoutMs, 1000));
                TFrame frame;
                while (state.Connected && ParseFrame(state.In, frame) != TParse::Done &&
                       state.Pull(deadline, timedOut) && !timedOut) {
                }
            }
        } catch (...) {
        }
    }
    state.Drop({});
    if (!state.Window.empty()) {
        ReportFault(std::to_string(state.Window.size()) +
                    " rows were not acknowledged by the RELP collector at " + Where(fOptions) +
                    " and are lost" + (state.Reason.empty() ? "" : " (" + state.Reason + ")"));
        // The rows have been reported as lost, so they must not go out if the appender is set up
        // again.
        state.Window.clear();
        state.Count();
    }
}

bool TQuillonRelpAppender::Reach(TDeadline aUntil) {
    TState& state = *fState;
    if (state.Connected) {
        return true;
    }
    std::uint32_t pause = cFirstPauseMs;
    for (;;) {
        try {
            // Clears the remains of the old connection but keeps the reason it ended for, which
            // the fault lines below quote.
            state.Drop(state.Reason);
            Open(fOptions, state.Socket, state.Tls, state.In, state.Out,
                 (state.NextTxnr = 1, state.TakeTxnr()));
            state.Connected = true;
            state.Away = false;
        } catch (const std::exception& e) {
            state.Drop(e.what());
        }
        if (state.Connected) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            aUntil - platform::MonotonicNow());
        // Checked after the attempt, so there is one attempt even when aUntil has passed already.
        // TryToRestart relies on this: it passes the present moment to try just once.
        if (state.Away || left.count() <= 0) {
            state.Away = true;
            return false;
        }
        // Cut to the time left, so that a last attempt falls at the deadline. With attempts that
        // fail at once and a hold of 5000 ms, they start at 0, 50, 150, 350, 750, 1550, 2550,
        // 3550, 4550 and 5000 ms.
        platform::Sleep(static_cast<std::uint32_t>(std::min<std::int64_t>(pause, left.count())));
        pause = std::min(pause * 2, cLongestPauseMs);
    }
    // Comes before the count, so that a row dropped here is not announced as sent again.
    DropAStuckFirstRow();
    // Everything in the window goes again on this connection, in order.
    std::uint64_t again = 0;
    for (const TState::TEntry& entry : state.Window) {
        // Rows that joined the window while the collector was away were not sent before and do not
        // count as re-sent.
        again += entry.Sent ? 1 : 0;
    }
    if (again > 0) {
        state.Resent.fetch_add(again, std::memory_order_acq_rel);
        ReportFault("connected again to the RELP collector at " + Where(fOptions) +
                    "; re-sending " + std::to_string(again) +
                    " rows that it had not acknowledged (" + state.Reason + ")");
    }
    return true;
}

void TQuillonRelpAppender::DropAStuckFirstRow() {
    TState& state = *fState;
    const bool firstWasSent = !state.Window.empty() && state.Window.front().Sent;
    // A strike needs a first row that was sent before and a last connection without any answer;
    // otherwise the count starts over. Five such connections in a row bring it to 5 at the next
    // successful connect, and the row is dropped.
    state.Strikes = firstWasSent && !state.AckedHere ? state.Strikes + 1 : 0;
    state.AckedHere = false;
    if (state.Strikes < cStrikesForTheFirstRow) {
        return;
    }
    state.Strikes = 0;
    // The limit can be reached only by a strike added in this call, so the window is not empty
    // here. The reference points into the front entry, so the report must come before pop_front.
    const std::string& message = state.Window.front().Message;
    ReportFault("dropped a row after " + std::to_string(cStrikesForTheFirstRow) +
                " connections to the RELP collector at " + Where(fOptions) +
                " ended without an acknowledgement (" + state.Reason +
                "): " + message.substr(0, appenders::CutAtCharacter(message, 240)));
    state.Window.pop_front();
    state.Count();
}

bool TQuillonRelpAppender::AwaitAcks(TDeadline aDeadline, std::size_t aWindowBelow) {
    TState& state = *fState;
    // With aWindowBelow 128 the wait ends at 127 rows, with 1 at an empty window. With nothing
    // sent on this connection there is no answer to wait for.
    while (state.Connected && state.Window.size() >= aWindowBelow && state.SentHere > 0) {
        bool timedOut = false;
        if (!state.Pull(aDeadline, timedOut)) {
            break;
        }
        if (timedOut) {
            // Silence ends the connection, so that the next Reach opens a new one and the rows are
            // sent again.
            state.Drop("no acknowledgement came in " + std::to_string(fOptions.TimeoutMs) + " ms");
            break;
        }
        state.HandleFrames();
    }
    // Reached on the failing paths too: answers read before the break have already removed rows,
    // and their refusals must still be told.
    TellRefused();
    return state.Connected;
}

void TQuillonRelpAppender::PollAcks() {
    TState& state = *fState;
    bool timedOut = false;
    // A deadline of now takes what has already arrived; the timeout that follows is the normal end
    // and leaves the connection open.
    while (state.Connected && state.SentHere > 0 && state.Pull(TClock::now(), timedOut) &&
           !timedOut) {
        state.HandleFrames();
    }
    TellRefused();
}

void TQuillonRelpAppender::TellRefused() {
    TState& state = *fState;
    // HandleFrames removes rows without publishing the new size; both of its callers come here
    // afterwards, and this makes up for it.
    state.Count();
    if (state.Refused > 0) {
        // The worker took these rows as written: this line is where their loss is told.
        ReportFault("the RELP collector at " + Where(fOptions) + " refused " +
                    std::to_string(state.Refused) + " rows: " + state.Refusal);
        state.Refused = 0;
    }
}

void TQuillonRelpAppender::Queue(std::string aMessage) {
    TState& state = *fState;
    // Does not look at WindowSize. Take waits for room before it calls this, but a report comes in
    // directly and may put the window one above the limit.
    state.Window.push_back({std::move(aMessage), 0, false});
    state.Count();
}

void TQuillonRelpAppender::QueueReport(bool aAfterOutage) {
    TState& state = *fState;
    state.Undelivered += state.NotQueued.exchange(0, std::memory_order_acq_rel);
    if (state.Undelivered == 0) {
        return;
    }
    const TLogItem report(TLogType::Warning,
                          appenders::UndeliveredRowsText(state.Undelivered, aAfterOutage), "");
    Queue(FormatMessage(report));
    // Cleared only once the report is in the window: if rendering it raises, the count is kept for
    // the next report.
    state.Undelivered = 0;
}

void TQuillonRelpAppender::Take(const TLogItem& aLogItem) {
    TState& state = *fState;
    if (state.NotQueued.load(std::memory_order_acquire) != 0) {
        // Placed before the row in hand, so that the gap is told where it happened.
        QueueReport(false);
    }
    std::string message = FormatMessage(aLogItem);
    const TDeadline holdUntil = HoldFor(fOptions.HoldMs);
    while (state.Window.size() >= fOptions.WindowSize) {
        // Once a hold has run out, rows are turned away at once until a restart: a collector
        // that stays away costs one hold, not one per row.
        if (state.Away || platform::MonotonicNow() > holdUntil || !Reach(holdUntil)) {
            state.Away = true;
            // The row in hand is not in the window and is lost; this count brings it into the next
            // report.
            ++state.Undelivered;
            // A failed connection's reason names the collector already.
            const std::string why = state.Reason.starts_with("Cannot ")
                                        ? state.Reason
                                        : "Cannot deliver to the RELP collector at " +
                                              Where(fOptions) + ": " + state.Reason;
            throw EInOutError(
                why + "; " + std::to_string(state.Window.size()) + " rows wait for it", ENOTCONN);
        }
        // Sends the whole backlog but waits for a single free place. If the connection breaks
        // meanwhile, the loop goes round to Reach while the hold lasts.
        state.SendUnsent(fOptions.TimeoutMs);
        AwaitAcks(After(fOptions.TimeoutMs), fOptions.WindowSize);
    }
    Queue(std::move(message));
}

void TQuillonRelpAppender::AwaitAll() {
    TState& state = *fState;
    const TDeadline until = HoldFor(fOptions.HoldMs);
    while (!state.Window.empty()) {
        if (!Reach(until)) {
            // Returns without an exception: the rows stay in the window and go out with a later
            // batch, a restart or TearDown.
            return;
        }
        state.SendUnsent(fOptions.TimeoutMs);
        // A broken connection alone is not the end: Reach tries again until the hold has run out.
        if (!AwaitAcks(After(fOptions.TimeoutMs), 1) && platform::MonotonicNow() > until) {
            state.Away = true;
            return;
        }
    }
}

bool TQuillonRelpAppender::WriteLogs(std::span<const TLogItem* const> aLogItems,
                                     std::size_t& aWritten) {
    aWritten = 0;
    TState& state = *fState;
    for (const TLogItem* item : aLogItems) {
        Take(*item);
        // Counts rows taken into the window, not acknowledged ones. If Take raises, the caller
        // sees how many rows before the failed one were accepted.
        ++aWritten;
        // Rows go out while the window fills; the answers are picked up as they come.
        if (state.Connected && state.Window.size() - state.SentHere >= 64) {
            state.SendUnsent(fOptions.TimeoutMs);
            PollAcks();
        }
    }
    if (!aLogItems.empty()) {
        AwaitAll();
    }
    return true;
}

void TQuillonRelpAppender::WriteLog(const TLogItem& aLogItem) {
    Take(aLogItem);
    AwaitAll();
}

void TQuillonRelpAppender::TryToRestart(bool& Restarted) {
    Restarted = false;
    TState& state = *fState;
    try {
        // Opens the window to rows again; if the single attempt below fails, Reach sets the flag
        // back.
        state.Away = false;
        if (!Reach(platform::MonotonicNow())) {
            return;
        }
        // The report joins the window's end, behind the rows still waiting. If the send fails it
        // stays there and goes out on the next connection.
        QueueReport(true);
        state.SendUnsent(fOptions.TimeoutMs);
        // SendUnsent drops the connection on a failed send, so this is true only if everything was
        // handed over. The answers are left for the next batch to read.
        Restarted = state.Connected;
    } catch (...) {
        state.Drop(state.Reason);
    }
}

} // namespace quillon

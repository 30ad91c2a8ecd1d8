/*
 * Turns each row into one Windows event: the constructor checks the source name, Setup opens the
 * source, and WriteLog renders the row, makes it valid UTF-8 and reports it with a type taken from
 * its level. The open source and a reused text buffer live in one state object, so calls must not
 * overlap. Setup or a successful restart has to come before the first row.
 */
#include "quillon/appenders/EventLogAppender.h"

#include "quillon/appenders/AppenderText.h"
#include "quillon/platform/EventLog.h"
#include "quillon/platform/Exceptions.h"

namespace quillon {

namespace {

platform::TEventLogType EventTypeOf(TLogType aType) noexcept {
    switch (aType) {
    case TLogType::Error:
    case TLogType::Critical:
        return platform::TEventLogType::Error;
    case TLogType::Warning:
        return platform::TEventLogType::Warning;
    case TLogType::Trace:
    case TLogType::Debug:
    case TLogType::Info:
    // Off shares the Information result with the low levels, so every level yields a type and
    // nothing is thrown.
    case TLogType::Off:
        break;
    }
    return platform::TEventLogType::Information;
}

/// A name the Event Log can take: it is a key of the registry (no backslash), of printable
/// characters, at most 255 of them (UTF-8 sequences count as one).
bool ValidSourceName(std::string_view aName) noexcept {
    std::size_t characters = 0;
    for (const char c : aName) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127 || c == '\\') {
            return false;
        }
        // Counts only bytes that are not continuation bytes: "Büro" is five bytes but four
        // characters.
        characters += (byte & 0xC0) != 0x80 ? 1 : 0;
    }
    return characters >= 1 && characters <= 255;
}

} // namespace

struct TQuillonEventLogAppender::TState {
    platform::TEventLogSource Source;
    std::string Text; ///< the event's text, reused
};

TQuillonEventLogAppender::TQuillonEventLogAppender(std::string aSourceName, std::string aLogFormat)
    : TQuillonAppenderBase(std::move(aLogFormat)), fSourceName(std::move(aSourceName)),
      fState(std::make_unique<TState>()) {
    // Checks the member, because aSourceName has already been moved from.
    if (!ValidSourceName(fSourceName)) {
        throw platform::EArgumentException(
            "Not an event source name (1 to 255 characters, no backslash, no control "
            "character): \"" +
            fSourceName + "\"");
    }
}

// Defined here, where TState is complete, since unique_ptr needs the full type to delete it.
TQuillonEventLogAppender::~TQuillonEventLogAppender() = default;

void TQuillonEventLogAppender::Setup() {
    TQuillonAppenderBase::Setup();
    fState->Source.Open(fSourceName);
}

void TQuillonEventLogAppender::WriteLog(const TLogItem& aLogItem) {
    TState& state = *fState;
    // AppendValidUtf8 appends, so without this the previous row's text would precede the new one.
    state.Text.clear();
    appenders::AppendValidUtf8(FormatLog(aLogItem), state.Text);
    state.Source.Report(EventTypeOf(aLogItem.LogType()), state.Text);
}

void TQuillonEventLogAppender::TearDown() {
    fState->Source.Close();
}

void TQuillonEventLogAppender::TryToRestart(bool& Restarted) {
    // Set before the attempt, so a throwing Open leaves it false; the exception ends here and the
    // source is closed.
    Restarted = false;
    try {
        fState->Source.Open(fSourceName);
        Restarted = true;
    } catch (...) {
        fState->Source.Close();
    }
}

} // namespace quillon

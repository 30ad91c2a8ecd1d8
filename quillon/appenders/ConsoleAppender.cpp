#include "quillon/appenders/ConsoleAppender.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quillon/platform/Console.h"
#include "quillon/rows/PatternRender.h"
#include "quillon/runtime/Escape.h"

namespace quillon {

namespace {

/// A kept line break on the terminal: LF and the continuation mark.
const std::string cMarkedBreak = "\n" + std::string(cContinuationMark);

platform::TConsoleColour ColourOf(TLogType aType) noexcept {
    switch (aType) {
    case TLogType::Trace:
        return platform::TConsoleColour::None;
    case TLogType::Debug:
        return platform::TConsoleColour::Cyan;
    case TLogType::Info:
        return platform::TConsoleColour::Green;
    case TLogType::Warning:
        return platform::TConsoleColour::BoldYellow;
    case TLogType::Error:
    case TLogType::Critical:
        return platform::TConsoleColour::BoldRed;
    case TLogType::Off:
        break;
    }
    return platform::TConsoleColour::None;
}

/// Set to a non-empty value (an empty NO_COLOR asks for nothing).
bool EnvSetNonEmpty(const char* aName) {
    const char* value = std::getenv(aName);
    return value != nullptr && value[0] != 0;
}

/// Set to anything but "0" (the usual way to ask for colour on a pipe).
bool EnvForces(const char* aName) {
    const char* value = std::getenv(aName);
    return value != nullptr && std::strcmp(value, "0") != 0;
}

} // namespace

struct TQuillonConsoleAppender::TStreams {
    platform::TConsoleStream Streams[2] = {platform::TConsoleStream(false),
                                           platform::TConsoleStream(true)};
};

TQuillonConsoleAppender::TQuillonConsoleAppender(TConsoleAppenderOptions aOptions,
                                                 std::string aLogFormat)
    : TQuillonAppenderBase(std::move(aLogFormat)), fOptions(aOptions),
      fEnvNoColour(EnvSetNonEmpty("NO_COLOR")),
      fEnvForceColour(EnvForces("CLICOLOR_FORCE") || EnvForces("FORCE_COLOR")),
      fStreams(std::make_unique<TStreams>()) {
    const char* term = std::getenv("TERM");
    fEnvDumbTerminal = term != nullptr && std::strcmp(term, "dumb") == 0;
}

TQuillonConsoleAppender::~TQuillonConsoleAppender() = default;

void TQuillonConsoleAppender::Inspect(int aStream) {
    platform::TConsoleStream& stream = fStreams->Streams[aStream];
    stream.Inspect();
    bool& colour = fColour[aStream];
    switch (fOptions.Color) {
    case TConsoleColorMode::Always:
        colour = true;
        break;
    case TConsoleColorMode::Never:
        colour = false;
        break;
    case TConsoleColorMode::Auto:
        if (fEnvNoColour) {
            colour = false;
        } else if (fEnvForceColour) {
            colour = true;
        } else {
            colour = stream.IsTerminal() && !fEnvDumbTerminal;
        }
        break;
    }
}

void TQuillonConsoleAppender::Setup() {
    TQuillonAppenderBase::Setup();
    Inspect(0);
    Inspect(1);
}

namespace {

/// A row's fields, " key=value" after it (unless the row already shows them).
void AppendFields(const TLogItem& aLogItem, std::string& aBuffer, bool aInRow) {
    if (aInRow || aLogItem.Fields().empty()) {
        return;
    }
    std::string text;
    AppendLogExtrasText(text, aLogItem, false);
    platform::AppendEscaped(aBuffer, text);
}

} // namespace

void TQuillonConsoleAppender::WriteLog(const TLogItem& aLogItem) {
    const bool toStdErr = fOptions.StdErrFrom && aLogItem.LogType() >= *fOptions.StdErrFrom;
    const int index = toStdErr ? 1 : 0;
    if (fFailed[index]) {
        fFailed[index] = false;
        Inspect(index);
    }
    fBuffer.clear();
    std::size_t colourFrom = 0;
    std::size_t colourTo = std::string_view::npos;
    if (const core::TPatternRender* pattern = core::PatternRenderOf(OnLogRow)) {
        // The pattern escapes the values itself, so that its colour range stays where it
        // is; the terminal never gets their control characters, even when the pattern
        // keeps them for other outputs.
        const TLineBreaks breaks = pattern->LineBreaks() == TLineBreaks::Keep
                                       ? TLineBreaks::KeepMarked
                                       : pattern->LineBreaks();
        core::TColourRange range;
        pattern->Render(aLogItem, fBuffer, breaks, range);
        if (pattern->HasColourRange()) {
            colourFrom = range.From;
            colourTo = range.To;
        }
        AppendFields(aLogItem, fBuffer, pattern->ShowsFields());
    } else {
        // A layout or a row callback of one's own: whatever the row holds is shown, never
        // obeyed, and it stays one line.
        if (fOptions.LineBreaks == TLineBreaks::Escape) {
            platform::AppendEscaped(fBuffer, FormatLog(aLogItem));
        } else {
            platform::AppendEscapedMarked(fBuffer, FormatLog(aLogItem), cMarkedBreak);
        }
        AppendFields(aLogItem, fBuffer, RowExtras && !OnLogRow);
    }
    platform::TConsoleStream& stream = fStreams->Streams[index];
    const int error = stream.WriteRow(
        fBuffer, fColour[index] ? ColourOf(aLogItem.LogType()) : platform::TConsoleColour::None,
        colourFrom, colourTo);
    if (error != 0) {
        // This row is lost; the stream may be another by the next one (a program that
        // reopens its standard output), so it is looked at again then.
        fFailed[index] = true;
        throw ELogRowRejected(std::string("Cannot write to ") + stream.Name() + ": " +
                              std::strerror(error));
    }
}

void TQuillonConsoleAppender::TearDown() {
    // The streams are the program's: nothing to close; a console's mode goes back.
    fStreams->Streams[0].Release();
    fStreams->Streams[1].Release();
}

void TQuillonConsoleAppender::TryToRestart(bool& Restarted) {
    // A stream that cannot be written costs only its own rows: nothing to wait for here.
    Inspect(0);
    Inspect(1);
    Restarted = true;
}

} // namespace quillon

#pragma once

// The console appender: every row becomes one line on standard output or standard error,
// coloured by level when the stream is a terminal.
//
//   auto console = std::make_shared<quillon::TQuillonConsoleAppender>();
//   auto log = quillon::BuildLogWriter({console});
//   log->Warn("Disk almost full", "STORAGE"); // yellow, on standard error
//
// Rows are UTF-8 (broken sequences become U+FFFD) and end in LF; each goes out with a single
// write. A row is one line and steers no terminal: line breaks, ESC and the other control
// characters that it holds are written visibly (\n, \x1b, ...; see runtime/Escape.h), so
// a logged value can neither forge a row nor clear or recolour the screen. With a
// PatternRow of TLineBreaks::KeepMarked (or Keep) line breaks stay, each continuation line
// marked; the other control characters are escaped still. The two streams stand apart: a row that
// its stream refuses (closed, broken pipe, full disk) is rejected alone and reported as lost, and
// the other stream goes on; every row tries its stream again, so a stream that comes back is
// written again. A log row never raises SIGPIPE in the program, and the program's own signal
// handling is left as it is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"
#include "quillon/rows/PatternRow.h"

namespace quillon {

/// When the console appender colours its rows.
enum class TConsoleColorMode : std::uint8_t {
    /// On for a terminal, unless NO_COLOR is set to a non-empty value or TERM is "dumb"; on
    /// for any stream when CLICOLOR_FORCE or FORCE_COLOR is set (to anything but "0") and
    /// NO_COLOR is not (an empty NO_COLOR counts as not set).
    Auto,
    Always, ///< whatever the stream and the environment
    Never,  ///< whatever the stream and the environment
};

/// Where the console appender sends each level, and whether it colours rows.
struct QUILLON_API TConsoleAppenderOptions {
    /// Rows at this level and above go to standard error, the others to standard output.
    /// Debug sends every row to standard error; no value sends every row to standard output.
    std::optional<TLogType> StdErrFrom = TLogType::Warning;
    /// Whether rows are coloured (see TConsoleColorMode).
    TConsoleColorMode Color = TConsoleColorMode::Auto;
    /// Line breaks in layout rows: Escape (one line each) or KeepMarked (continuation lines
    /// start with cContinuationMark); Keep reads as KeepMarked, since control characters of
    /// logged data never reach the terminal. A PatternRow has its own.
    TLineBreaks LineBreaks = TLineBreaks::Escape;
};

/// Writes rows to standard output and standard error. Colours: Trace none, Debug cyan, Info
/// green, Warning bold yellow, Error and Critical bold red; the whole row is coloured, the
/// line end is not, and a PatternRow with %^ ... %$ has only that range coloured. They are
/// ANSI sequences, except in a Windows console that takes none, where they are text
/// attributes; a Windows console gets its text as UTF-16 (WriteConsoleW), so UTF-8 rows
/// show right.
class QUILLON_API TQuillonConsoleAppender : public TQuillonAppenderBase {
public:
    /// Reads the colour environment (NO_COLOR, CLICOLOR_FORCE, FORCE_COLOR, TERM) now.
    explicit TQuillonConsoleAppender(TConsoleAppenderOptions aOptions = {},
                                     std::string aLogFormat = std::string(DEFAULT_LOG_FORMAT));
    ~TQuillonConsoleAppender() override;
    TQuillonConsoleAppender(const TQuillonConsoleAppender&) = delete;
    TQuillonConsoleAppender& operator=(const TQuillonConsoleAppender&) = delete;

    /// Base Setup, then looks at both streams: terminal or not, pipe or not.
    void Setup() override;
    /// Writes one row with its line end; a row cut short by the system is completed. Raises
    /// ELogRowRejected, naming the stream and the error, when the stream refuses it (closed,
    /// broken pipe, full disk): that row is lost, the appender goes on.
    void WriteLog(const TLogItem& aLogItem) override;
    void TearDown() override;
    /// Looks at both streams again; Restarted is always true (each row tries its stream).
    void TryToRestart(bool& Restarted) override;

    /// The options given to the constructor.
    const TConsoleAppenderOptions& Options() const noexcept { return fOptions; }
    /// Whether rows to standard output (false) or standard error (true) are coloured; known
    /// after Setup.
    bool Coloured(bool aStdErr) const noexcept { return fColour[aStdErr ? 1 : 0]; }

private:
    struct TStreams; ///< the two streams as the system writes them

    void Inspect(int aStream);

    TConsoleAppenderOptions fOptions;
    bool fEnvNoColour = false;
    bool fEnvForceColour = false;
    bool fEnvDumbTerminal = false;
    bool fColour[2] = {false, false};
    bool fFailed[2] = {false, false}; ///< the last write failed: look at the stream again first
    std::unique_ptr<TStreams> fStreams;
    std::string fBuffer; ///< the text of one row, reused
};

} // namespace quillon

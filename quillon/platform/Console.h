#pragma once

// The program's standard output and standard error as the console appender writes them: what
// each stream is (a terminal or not), and one row written whole, coloured when asked.
//
// POSIX: colours are ANSI sequences; a pipe is written with SIGPIPE blocked for the writing
// thread alone (and the one the write raised taken back), a socket with MSG_NOSIGNAL.
// Windows: a console gets UTF-16 through WriteConsoleW, coloured by VT sequences where the
// console takes them and by text attributes where it does not; a file or pipe gets the
// UTF-8 bytes through WriteFile, with ANSI sequences when colour is asked for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quillon::platform {

/// The colours of the console appender's levels.
enum class TConsoleColour : std::uint8_t { None, Cyan, Green, BoldYellow, BoldRed };

/// The ANSI (VT) sequence that turns aColour on; empty for None.
constexpr std::string_view AnsiColourSequence(TConsoleColour aColour) noexcept {
    switch (aColour) {
    case TConsoleColour::Cyan:
        return "\x1b[36m";
    case TConsoleColour::Green:
        return "\x1b[32m";
    case TConsoleColour::BoldYellow:
        return "\x1b[1;33m";
    case TConsoleColour::BoldRed:
        return "\x1b[1;31m";
    case TConsoleColour::None:
        break;
    }
    return {};
}
inline constexpr std::string_view cAnsiReset = "\x1b[0m";

/// The part of a row that WriteRow colours: [From, To) within the row, Coloured false for
/// none.
struct TColourSpan {
    std::size_t From;
    std::size_t To;
    bool Coloured;
};

/// Where aColour falls in a row of aRowSize bytes: the whole row (an empty one too) for the
/// default range, otherwise [aColourFrom, aColourTo) cut to the row, nothing when empty.
constexpr TColourSpan ColourSpanOf(std::size_t aRowSize, TConsoleColour aColour,
                                   std::size_t aColourFrom, std::size_t aColourTo) noexcept {
    const std::size_t to = aColourTo < aRowSize ? aColourTo : aRowSize;
    const std::size_t from = aColourFrom < to ? aColourFrom : to;
    const bool whole = aColourFrom == 0 && aColourTo == std::string_view::npos;
    return {from, to, aColour != TConsoleColour::None && (whole || from < to)};
}

/// One standard stream. Not thread-safe: one writer (the console appender's worker).
class TConsoleStream {
public:
    /// Standard error when aStdErr, standard output otherwise; looked at by Inspect.
    explicit TConsoleStream(bool aStdErr);
    ~TConsoleStream();
    TConsoleStream(const TConsoleStream&) = delete;
    TConsoleStream& operator=(const TConsoleStream&) = delete;

    /// Looks at the stream (again): the program may have put another one in its place.
    void Inspect() noexcept;
    /// Whether the stream was a terminal (a console on Windows) when last inspected.
    bool IsTerminal() const noexcept;
    /// Writes aRow (valid UTF-8) and a line end (LF) as one row, coloured with aColour (the
    /// line end is not), completing a write the system cut short. 0, or the errno of the
    /// failure (EBADF for a stream that is closed). With a range, only the bytes from
    /// aColourFrom up to aColourTo are coloured (none when the range is empty).
    int WriteRow(std::string_view aRow, TConsoleColour aColour, std::size_t aColourFrom = 0,
                 std::size_t aColourTo = std::string_view::npos);
    /// Gives back what Inspect changed in the console (Windows: its mode).
    void Release() noexcept;
    /// "standard output" or "standard error".
    const char* Name() const noexcept;

private:
    struct TState;
    std::unique_ptr<TState> fState;
};

} // namespace quillon::platform

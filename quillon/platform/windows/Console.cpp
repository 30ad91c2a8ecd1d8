#include "quillon/platform/Console.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "quillon/platform/windows/Win32Error.h"
#include "quillon/platform/windows/Win32Text.h"

namespace quillon::platform {

namespace {

/// The text attributes of a colour, over the background of aAttributes.
WORD AttributesOf(TConsoleColour aColour, WORD aAttributes) noexcept {
    const WORD background = aAttributes & 0xF0;
    switch (aColour) {
    case TConsoleColour::Cyan:
        return background | FOREGROUND_GREEN | FOREGROUND_BLUE;
    case TConsoleColour::Green:
        return background | FOREGROUND_GREEN;
    case TConsoleColour::BoldYellow:
        return background | FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY;
    case TConsoleColour::BoldRed:
        return background | FOREGROUND_RED | FOREGROUND_INTENSITY;
    case TConsoleColour::None:
        break;
    }
    return aAttributes;
}

/// The errno value of a failed write to a standard stream.
int WriteError(DWORD aError) noexcept {
    switch (aError) {
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: // a pipe being closed
        return EPIPE;
    default:
        return ErrnoOfWin32Error(aError);
    }
}

bool IsHandle(HANDLE aHandle) noexcept {
    return aHandle != nullptr && aHandle != INVALID_HANDLE_VALUE;
}

} // namespace

struct TConsoleStream::TState {
    explicit TState(DWORD aWhich) : Which(aWhich) {}
    DWORD Which;
    HANDLE Handle = nullptr;
    bool Console = false;           ///< a console screen buffer: written as UTF-16
    bool Vt = false;                ///< the console takes VT sequences
    bool VtTried = false;           ///< whether the VT mode was asked for since the last Inspect
    WORD Attributes = 0;            ///< the console's text attributes when inspected
    HANDLE ModeChangedOn = nullptr; ///< the console whose mode we changed, to give it back
    DWORD SavedMode = 0;
    std::string Buffer; ///< the bytes of one row, reused
    std::wstring Wide;  ///< the same as UTF-16, for a console

    int WriteConsoleText(std::string_view aText) {
        Wide = Widen(aText);
        std::size_t done = 0;
        while (done < Wide.size()) {
            const DWORD part =
                static_cast<DWORD>(std::min<std::size_t>(Wide.size() - done, 1U << 20));
            DWORD written = 0;
            if (::WriteConsoleW(Handle, Wide.data() + done, part, &written, nullptr) == 0) {
                return WriteError(::GetLastError());
            }
            done += written;
        }
        return 0;
    }

    int WriteBytes(std::string_view aBytes) {
        std::size_t done = 0;
        while (done < aBytes.size()) {
            const DWORD part =
                static_cast<DWORD>(std::min<std::size_t>(aBytes.size() - done, INT_MAX));
            DWORD written = 0;
            if (::WriteFile(Handle, aBytes.data() + done, part, &written, nullptr) == 0) {
                return WriteError(::GetLastError());
            }
            done += written;
        }
        return 0;
    }

    /// Asks the console for VT sequences once per Inspect, and only when colour is wanted:
    /// a program that never colours keeps its console's mode.
    void TryVt() noexcept {
        VtTried = true;
        DWORD mode = 0;
        if (::GetConsoleMode(Handle, &mode) == 0) {
            return;
        }
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
            Vt = true;
        } else if (::SetConsoleMode(Handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
            Vt = true;
            if (ModeChangedOn == nullptr) {
                ModeChangedOn = Handle;
                SavedMode = mode;
            }
        }
    }
};

TConsoleStream::TConsoleStream(bool aStdErr)
    : fState(std::make_unique<TState>(aStdErr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE)) {}

TConsoleStream::~TConsoleStream() {
    Release();
}

void TConsoleStream::Inspect() noexcept {
    TState& state = *fState;
    state.Handle = ::GetStdHandle(state.Which);
    state.Vt = false;
    state.VtTried = false;
    DWORD mode = 0;
    state.Console = IsHandle(state.Handle) && ::GetConsoleMode(state.Handle, &mode) != 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    state.Attributes = state.Console && ::GetConsoleScreenBufferInfo(state.Handle, &info) != 0
                           ? info.wAttributes
                           : static_cast<WORD>(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
}

bool TConsoleStream::IsTerminal() const noexcept {
    return fState->Console;
}

int TConsoleStream::WriteRow(std::string_view aRow, TConsoleColour aColour, std::size_t aColourFrom,
                             std::size_t aColourTo) {
    TState& state = *fState;
    if (!IsHandle(state.Handle)) {
        return EBADF;
    }
    const TColourSpan span = ColourSpanOf(aRow.size(), aColour, aColourFrom, aColourTo);
    if (state.Console && span.Coloured && !state.VtTried) {
        state.TryVt();
    }
    const bool attributes = state.Console && !state.Vt && span.Coloured;
    std::string& text = state.Buffer;
    text.clear();
    if (!attributes) {
        if (span.Coloured) {
            text.append(aRow.substr(0, span.From));
            text.append(AnsiColourSequence(aColour));
            text.append(aRow.substr(span.From, span.To - span.From));
            text.append(cAnsiReset);
            text.append(aRow.substr(span.To));
        } else {
            text.append(aRow);
        }
        text.push_back('\n');
        return state.Console ? state.WriteConsoleText(text) : state.WriteBytes(text);
    }
    // A console without VT sequences: the colour is the text's attributes, set around the
    // coloured part; the rest and the line end go in the console's own colours.
    int error = span.From > 0 ? state.WriteConsoleText(aRow.substr(0, span.From)) : 0;
    if (error == 0) {
        ::SetConsoleTextAttribute(state.Handle, AttributesOf(aColour, state.Attributes));
        text.append(aRow.substr(span.From, span.To - span.From));
        error = state.WriteConsoleText(text);
        ::SetConsoleTextAttribute(state.Handle, state.Attributes);
    }
    if (error == 0) {
        text.assign(aRow.substr(span.To));
        text.push_back('\n');
        error = state.WriteConsoleText(text);
    }
    return error;
}

void TConsoleStream::Release() noexcept {
    TState& state = *fState;
    if (state.ModeChangedOn != nullptr) {
        ::SetConsoleMode(state.ModeChangedOn, state.SavedMode);
        state.ModeChangedOn = nullptr;
    }
}

const char* TConsoleStream::Name() const noexcept {
    return fState->Which == STD_OUTPUT_HANDLE ? "standard output" : "standard error";
}

} // namespace quillon::platform

#include "quillon/platform/Console.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillon/platform/Descriptor.h"

namespace quillon::platform {

namespace {

/// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread. It is
/// blocked here for this thread alone, and the one that this write raised is taken back,
/// so that neither the program's disposition nor its other threads see anything.
ssize_t WriteToPipe(int aFd, const char* aData, std::size_t aSize) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(aFd, aData, aSize);
    const int error = errno;
    if (written < 0 && error == EPIPE && !pendingBefore) {
        const timespec noWait{};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

} // namespace

struct TConsoleStream::TState {
    explicit TState(int aFd) : Fd(aFd) {}
    int Fd;
    bool Terminal = false;
    bool Pipe = false;   ///< a pipe or FIFO: a write to a closed one raises SIGPIPE
    bool Socket = false; ///< a socket: written with MSG_NOSIGNAL
    std::string Buffer;  ///< the bytes of one row, reused
};

TConsoleStream::TConsoleStream(bool aStdErr) : fState(std::make_unique<TState>(aStdErr ? 2 : 1)) {}

TConsoleStream::~TConsoleStream() = default;

void TConsoleStream::Inspect() noexcept {
    TState& state = *fState;
    struct stat status {};
    const bool open = ::fstat(state.Fd, &status) == 0;
    state.Pipe = open && S_ISFIFO(status.st_mode);
    state.Socket = open && S_ISSOCK(status.st_mode);
    state.Terminal = open && ::isatty(state.Fd) == 1;
}

bool TConsoleStream::IsTerminal() const noexcept {
    return fState->Terminal;
}

int TConsoleStream::WriteRow(std::string_view aRow, TConsoleColour aColour, std::size_t aColourFrom,
                             std::size_t aColourTo) {
    TState& state = *fState;
    std::string& bytes = state.Buffer;
    bytes.clear();
    const TColourSpan span = ColourSpanOf(aRow.size(), aColour, aColourFrom, aColourTo);
    if (span.Coloured) {
        bytes.append(aRow.substr(0, span.From));
        bytes.append(AnsiColourSequence(aColour));
        bytes.append(aRow.substr(span.From, span.To - span.From));
        bytes.append(cAnsiReset);
        bytes.append(aRow.substr(span.To));
    } else {
        bytes.append(aRow);
    }
    bytes.push_back('\n');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const char* data = bytes.data() + done;
        const std::size_t size = bytes.size() - done;
        ssize_t written = -1;
        if (IsStandardStreamPlaceholder(state.Fd)) {
            // Closed when the library came: the /dev/null it holds is not the program's.
            errno = EBADF;
        } else if (state.Pipe) {
            written = WriteToPipe(state.Fd, data, size);
        } else if (state.Socket) {
            written = ::send(state.Fd, data, size, MSG_NOSIGNAL);
        } else {
            // A terminal or a file: no SIGPIPE to fear.
            written = ::write(state.Fd, data, size);
        }
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

void TConsoleStream::Release() noexcept {}

const char* TConsoleStream::Name() const noexcept {
    return fState->Fd == 1 ? "standard output" : "standard error";
}

} // namespace quillon::platform

#include "quillon/appenders/ConsoleAppender.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillon/appenders/AppenderText.h"
#include "quillon/platform/Descriptor.h"

namespace quillon {

namespace {

constexpr std::string_view cReset = "\x1b[0m";

std::string_view ColourOf(TLogType aType) noexcept {
    switch (aType) {
    case TLogType::Debug:
        return "\x1b[36m";
    case TLogType::Info:
        return "\x1b[32m";
    case TLogType::Warning:
        return "\x1b[1;33m";
    case TLogType::Error:
        return "\x1b[1;31m";
    }
    return {};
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

TQuillonConsoleAppender::TQuillonConsoleAppender(TConsoleAppenderOptions aOptions,
                                                 std::string aLogFormat)
    : TQuillonAppenderBase(std::move(aLogFormat)), fOptions(aOptions),
      fEnvNoColour(EnvSetNonEmpty("NO_COLOR")),
      fEnvForceColour(EnvForces("CLICOLOR_FORCE") || EnvForces("FORCE_COLOR")) {
    const char* term = std::getenv("TERM");
    fEnvDumbTerminal = term != nullptr && std::strcmp(term, "dumb") == 0;
}

void TQuillonConsoleAppender::Inspect(TStream& aStream) const {
    struct stat status {};
    const bool open = ::fstat(aStream.Fd, &status) == 0;
    aStream.Pipe = open && S_ISFIFO(status.st_mode);
    aStream.Socket = open && S_ISSOCK(status.st_mode);
    switch (fOptions.Color) {
    case TConsoleColorMode::Always:
        aStream.Colour = true;
        break;
    case TConsoleColorMode::Never:
        aStream.Colour = false;
        break;
    case TConsoleColorMode::Auto:
        if (fEnvNoColour) {
            aStream.Colour = false;
        } else if (fEnvForceColour) {
            aStream.Colour = true;
        } else {
            aStream.Colour = open && ::isatty(aStream.Fd) == 1 && !fEnvDumbTerminal;
        }
        break;
    }
}

void TQuillonConsoleAppender::Setup() {
    TQuillonAppenderBase::Setup();
    for (TStream& stream : fStreams) {
        Inspect(stream);
    }
}

void TQuillonConsoleAppender::WriteAll(TStream& aStream, const std::string& aBytes) {
    std::size_t done = 0;
    while (done < aBytes.size()) {
        const char* data = aBytes.data() + done;
        const std::size_t size = aBytes.size() - done;
        ssize_t written = -1;
        if (platform::IsStandardStreamPlaceholder(aStream.Fd)) {
            // Closed when the library came: the /dev/null it holds is not the program's.
            errno = EBADF;
        } else if (aStream.Pipe) {
            written = WriteToPipe(aStream.Fd, data, size);
        } else if (aStream.Socket) {
            written = ::send(aStream.Fd, data, size, MSG_NOSIGNAL);
        } else {
            // A terminal or a file: no SIGPIPE to fear.
            written = ::write(aStream.Fd, data, size);
        }
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // This row is lost; the stream may be another by the next one (a program that
            // reopens its standard output), so it is looked at again then.
            const int error = errno;
            aStream.Failed = true;
            throw ELogRowRejected(std::string("Cannot write to ") +
                                  (aStream.Fd == 1 ? "standard output" : "standard error") + ": " +
                                  std::strerror(error));
        }
        done += static_cast<std::size_t>(written);
    }
}

namespace {

/// A row's fields, " key=value" after it (unless the layout row already ends in them).
void AppendFields(const TLogItem& aLogItem, std::string& aBuffer, bool aInRow) {
    if (aInRow || aLogItem.Fields().empty()) {
        return;
    }
    std::string text;
    AppendLogExtrasText(text, aLogItem, false);
    appenders::AppendValidUtf8(text, aBuffer);
}

} // namespace

void TQuillonConsoleAppender::WriteLog(const TLogItem& aLogItem) {
    const bool toStdErr = fOptions.StdErrFrom && aLogItem.LogType() >= *fOptions.StdErrFrom;
    TStream& stream = fStreams[toStdErr ? 1 : 0];
    if (stream.Failed) {
        stream.Failed = false;
        Inspect(stream);
    }
    const std::string row = FormatLog(aLogItem);
    fBuffer.clear();
    if (stream.Colour) {
        fBuffer.append(ColourOf(aLogItem.LogType()));
    }
    appenders::AppendValidUtf8(row, fBuffer);
    AppendFields(aLogItem, fBuffer, RowExtras && !OnLogRow);
    if (stream.Colour) {
        fBuffer.append(cReset);
    }
    fBuffer.push_back('\n');
    WriteAll(stream, fBuffer);
}

void TQuillonConsoleAppender::TearDown() {
    // The streams are the program's: nothing to close.
}

void TQuillonConsoleAppender::TryToRestart(bool& Restarted) {
    // A stream that cannot be written costs only its own rows: nothing to wait for here.
    for (TStream& stream : fStreams) {
        Inspect(stream);
    }
    Restarted = true;
}

} // namespace quillon

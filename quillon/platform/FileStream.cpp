#include "quillon/platform/FileStream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"

namespace quillon::platform {

namespace {

/// Lines longer than this leave no lasting buffer behind them.
constexpr std::size_t cKeptBufferCapacity = std::size_t{64} * 1024;

/// The full path of a file, for messages.
std::string ExpandedFileName(const std::string& aNativePath) {
    if (!aNativePath.empty() && aNativePath.front() == '/') {
        return aNativePath;
    }
    return CurrentDirectory() + "/" + aNativePath;
}

int OpenFile(const std::string& aFileName, TFileMode aMode) {
    const std::string path = NativePath(aFileName);
    const int flags = aMode == TFileMode::OpenWrite
                          ? O_WRONLY | O_APPEND | O_CLOEXEC
                          : O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
    int handle;
    do {
        handle = ::open(path.c_str(), flags, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle >= 0) {
        return handle;
    }
    const int error = errno;
    const std::string reason = "\"" + ExpandedFileName(path) + "\". " + SysErrorMessage(error);
    if (aMode == TFileMode::OpenWrite) {
        throw EFOpenError("Cannot open file " + reason);
    }
    throw EFCreateError("Cannot create file " + reason);
}

} // namespace

TFileStream::TFileStream(std::string aFileName, TFileMode aMode)
    : fFileName(std::move(aFileName)), fHandle(OpenFile(fFileName, aMode)) {}

TFileStream::~TFileStream() {
    ::close(fHandle);
}

std::int64_t TFileStream::Size() const {
    // Writes append, so the position is of no use to us; the end is the file's real length,
    // whoever wrote it.
    const off_t end = ::lseek(fHandle, 0, SEEK_END);
    if (end < 0) {
        const int error = errno;
        throw EInOutError("Cannot query file \"" + fFileName + "\": " + SysErrorMessage(error),
                          error);
    }
    return static_cast<std::int64_t>(end);
}

TFileStatus TFileStream::Status() const {
    struct stat info;
    if (::fstat(fHandle, &info) != 0) {
        const int error = errno;
        throw EInOutError("Cannot query file \"" + fFileName + "\": " + SysErrorMessage(error),
                          error);
    }
    TFileStatus status;
    status.Size = static_cast<std::int64_t>(info.st_size);
    status.Device = static_cast<std::uint64_t>(info.st_dev);
    status.Inode = static_cast<std::uint64_t>(info.st_ino);
    status.Removed = info.st_nlink == 0;
    return status;
}

void TFileStream::Write(const void* aData, std::size_t aCount) {
    const char* data = static_cast<const char*>(aData);
    while (aCount > 0) {
        const ssize_t written = ::write(fHandle, data, aCount);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that takes nothing at all would take nothing the next time either.
            const int error = written < 0 ? errno : ENOSPC;
            throw EInOutError(
                "Cannot write to file \"" + fFileName + "\": " + SysErrorMessage(error), error);
        }
        data += written;
        aCount -= static_cast<std::size_t>(written);
    }
}

TStreamWriter::TStreamWriter(std::unique_ptr<TFileStream> aStream, const TEncoding& aEncoding,
                             TLineEnd aLineEnd)
    : fStream(std::move(aStream)), fEncoding(&aEncoding) {
    fEncoding->Encode(aLineEnd == TLineEnd::LF ? "\n" : "\r\n", fLineBreak);
    const std::string_view preamble = fEncoding->Preamble();
    if (!preamble.empty() && fStream->Size() == 0) {
        fStream->Write(preamble.data(), preamble.size());
    }
}

void TStreamWriter::WriteLine(std::string_view aText) {
    fBuffer.clear();
    fEncoding->Encode(aText, fBuffer);
    fBuffer += fLineBreak;
    fStream->Write(fBuffer.data(), fBuffer.size());
    if (fBuffer.capacity() > cKeptBufferCapacity) {
        std::string().swap(fBuffer);
    }
}

} // namespace quillon::platform

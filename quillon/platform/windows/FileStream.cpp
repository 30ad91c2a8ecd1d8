#include "quillon/platform/FileStream.h"

#include <algorithm>
#include <cerrno>
#include <io.h>
#include <windows.h>

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/PathRules.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/windows/Win32Error.h"
#include "quillon/platform/windows/Win32Text.h"

// Files are Windows handles, kept as numbers of the C runtime (_open_osfhandle) behind the
// interface that both systems share. Every handle lets other processes read, write, move and
// delete the file (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), so that a tail, a
// rotation or another writer is never refused while the file is open.

namespace quillon::platform {

namespace {

/// 100 ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr std::int64_t cEpochIntervals = 116'444'736'000'000'000;
/// The stream's lock covers one byte far past any data, so that it never blocks the reads
/// and writes of other handles (byte-range locks are binding on Windows).
constexpr DWORD cLockOffsetHigh = 0x40000000;

// CreateReadWrite keeps the content of an existing file, as OPEN_ALWAYS does not truncate. aAccess
// adds to the rights listed here, so passing 0 still gives a handle that can append.
HANDLE OpenHandle(const std::wstring& aPath, DWORD aAccess, TFileMode aMode) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file as
    // it is at that moment. A reparse point (a link) at the name is opened itself, never
    // followed, and refused below.
    return ::CreateFileW(aPath.c_str(),
                         aAccess | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                             SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         aMode == TFileMode::CreateReadWrite ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

int OpenFile(const std::string& aFileName, TFileMode aMode) {
    const std::string path = NativePath(aFileName);
    const std::wstring wide = Widen(path);
    HANDLE handle = OpenHandle(wide, FILE_READ_DATA, aMode);
    // Read access serves ReadLastBytes alone, so a file that refuses it is tried again without it.
    // A folder is refused with the same error and would be refused again, so it skips the second
    // try.
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED &&
        !DirectoryExists(path)) {
        handle = OpenHandle(wide, 0, aMode); // writable, not readable
    }
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Windows reports a folder opened this way as access denied; EISDIR tells it apart from a
        // real lack of rights.
        if (error == ERROR_ACCESS_DENIED && DirectoryExists(path)) {
            RaiseOpenError(path, aMode, EISDIR, "Is a directory");
        }
        RaiseOpenError(path, aMode, ErrnoOfWin32Error(error), Win32ErrorMessage(error));
    }
    BY_HANDLE_FILE_INFORMATION info;
    // A name can open something other than a disk file, such as the NUL device, which could not be
    // measured or rotated. The type is tested first, since file information makes sense for disk
    // files.
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        ::GetFileInformationByHandle(handle, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        // The test above may have stopped before info was filled, so it is queried again rather
        // than read as it stands. A link gives ELOOP, anything else ENXIO.
        const bool link = ::GetFileType(handle) == FILE_TYPE_DISK &&
                          ::GetFileInformationByHandle(handle, &info) != 0 &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        ::CloseHandle(handle);
        RaiseOpenError(path, aMode, link ? ELOOP : ENXIO, "Not a regular file");
    }
    // From here on the descriptor owns the handle, and _close on it closes both. The handle is
    // closed directly just when no descriptor could be had.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), 0);
    if (fd < 0) {
        ::CloseHandle(handle);
        RaiseOpenError(path, aMode, EMFILE, "Too many open files");
    }
    return fd;
}

HANDLE HandleOf(int aFd) noexcept {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(aFd)); // NOLINT(performance-no-int-to-ptr)
}

[[noreturn]] void RaiseQueryError(const std::string& aFileName) {
    const DWORD error = ::GetLastError();
    throw EInOutError("Cannot query file \"" + aFileName + "\": " + Win32ErrorMessage(error),
                      ErrnoOfWin32Error(error));
}

// A file deleted while handles are open lingers until the last one closes, so an open handle alone
// does not prove that it still has a name. A failed query counts as not deleted.
bool DeletePending(HANDLE aHandle) noexcept {
    FILE_STANDARD_INFO standard{};
    return ::GetFileInformationByHandleEx(aHandle, FileStandardInfo, &standard, sizeof standard) !=
               0 &&
           (standard.DeletePending != 0 || standard.NumberOfLinks == 0);
}

} // namespace

// Permission bits are POSIX's: a new file here takes what its folder passes on.
TFileStream::TFileStream(std::string aFileName, TFileMode aMode, TPermissions /*aPermissions*/)
    : fFileName(std::move(aFileName)), fHandle(OpenFile(fFileName, aMode)) {}

TFileStream::~TFileStream() {
    ::_close(fHandle);
}

std::int64_t TFileStream::Size() const {
    LARGE_INTEGER size;
    if (::GetFileSizeEx(HandleOf(fHandle), &size) == 0) {
        RaiseQueryError(fFileName);
    }
    return static_cast<std::int64_t>(size.QuadPart);
}

TFileStatus TFileStream::Status() const {
    BY_HANDLE_FILE_INFORMATION info;
    const HANDLE handle = HandleOf(fHandle);
    if (::GetFileInformationByHandle(handle, &info) == 0) {
        RaiseQueryError(fFileName);
    }
    TFileStatus status;
    status.Size =
        static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    // The file index alone names the file: Wine reports no volume for a handle whose file
    // was moved, and a log file and its backups share one volume.
    status.Device = 0;
    status.Inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    // Either sign is enough: no link left, or a deletion that waits for the open handles to close.
    status.Removed = info.nNumberOfLinks == 0 || DeletePending(handle);
    return status;
}

void TFileStream::Write(const void* aData, std::size_t aCount) {
    std::size_t written = 0;
    Write(aData, aCount, written);
}

// aWritten grows after each chunk, so when this throws, the caller still learns how many bytes
// went out and can resume after them instead of writing them twice.
void TFileStream::Write(const void* aData, std::size_t aCount, std::size_t& aWritten) {
    aWritten = 0;
    const char* data = static_cast<const char*>(aData);
    const HANDLE handle = HandleOf(fHandle);
    while (aCount > 0) {
        // Keeps the count within a DWORD; larger data takes several calls, between which other
        // writers may append.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(aCount, 1U << 30));
        DWORD written = 0;
        if (::WriteFile(handle, data, chunk, &written, nullptr) == 0 || written == 0) {
            // A write that takes nothing at all would take nothing the next time either.
            const DWORD error = written == 0 && ::GetLastError() == ERROR_SUCCESS
                                    ? ERROR_DISK_FULL
                                    : ::GetLastError();
            throw EInOutError("Cannot write to file \"" + fFileName +
                                  "\": " + Win32ErrorMessage(error),
                              ErrnoOfWin32Error(error));
        }
        data += written;
        aCount -= written;
        aWritten += written;
    }
}

std::string TFileStream::ReadLastBytes(std::size_t aCount) const {
    const std::int64_t size = Size();
    // A file shorter than aCount is returned whole, and an empty one gives an empty string.
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(aCount)));
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // With a size of 10 and 4 bytes wanted, reading starts at offset 6; if 3 arrive, the next
        // read starts at 9. The offset is split into two DWORDs, so files over 4 GiB work too.
        const auto offset = static_cast<std::uint64_t>(size - static_cast<std::int64_t>(count) +
                                                       static_cast<std::int64_t>(done));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (::ReadFile(HandleOf(fHandle), bytes.data() + done, static_cast<DWORD>(count - done),
                       &got, &at) == 0 ||
            got == 0) {
            return {}; // not readable through this handle, or shortened meanwhile
        }
        done += got;
    }
    return bytes;
}

// Compares file indexes, so a file moved away and replaced by a new one under the same name gives
// false. A missing name, a folder or a link gives false as well. Volumes are not compared.
bool TFileStream::IsAt(std::string_view aPath) const {
    const HANDLE named = ::CreateFileW(
        Widen(NativePath(aPath)).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION there;
    BY_HANDLE_FILE_INFORMATION open;
    const bool same =
        ::GetFileInformationByHandle(named, &there) != 0 &&
        (there.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        ::GetFileInformationByHandle(HandleOf(fHandle), &open) != 0 &&
        there.nFileIndexHigh == open.nFileIndexHigh && there.nFileIndexLow == open.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

bool TFileStream::IsRemoved() const noexcept {
    return DeletePending(HandleOf(fHandle));
}

// Nanoseconds since 1970. The 0 of a failed query is a value that SetLastWriteNs ignores, so the
// result can be handed on without a check.
std::int64_t TFileStream::LastWriteNs() const noexcept {
    FILETIME written;
    if (::GetFileTime(HandleOf(fHandle), nullptr, nullptr, &written) == 0) {
        return 0;
    }
    const auto intervals = static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) |
                                                     written.dwLowDateTime);
    return (intervals - cEpochIntervals) * 100;
}

// Precision ends at 100 ns, and a failure to set the time goes unreported.
void TFileStream::SetLastWriteNs(std::int64_t aNs) noexcept {
    if (aNs <= 0) {
        return;
    }
    const auto intervals = static_cast<std::uint64_t>(aNs / 100 + cEpochIntervals);
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(intervals);
    written.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
    ::SetFileTime(HandleOf(fHandle), nullptr, nullptr, &written);
}

// Counts its pauses, not the clock. A timeout of 25 ms gives tries at 0, 10, 20 and 30 counted
// milliseconds, then Busy; a timeout of 0 gives one try.
TLockResult TFileStream::Lock(std::uint32_t aTimeoutMs) {
    constexpr std::uint32_t cPauseMs = 10;
    for (std::uint32_t waited = 0;; waited += cPauseMs) {
        OVERLAPPED at{};
        at.OffsetHigh = cLockOffsetHigh;
        if (::LockFileEx(HandleOf(fHandle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         1, 0, &at) != 0) {
            return TLockResult::Locked;
        }
        const DWORD error = ::GetLastError();
        // An error other than a lock held elsewhere would not go away by waiting, so it ends the
        // loop at once.
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            return TLockResult::Unsupported;
        }
        if (waited >= aTimeoutMs) {
            return TLockResult::Busy;
        }
        Sleep(cPauseMs);
    }
}

void TFileStream::Unlock() noexcept {
    // The range must match the one in Lock exactly, or Windows does not release it.
    OVERLAPPED at{};
    at.OffsetHigh = cLockOffsetHigh;
    ::UnlockFileEx(HandleOf(fHandle), 0, 1, 0, &at);
}

} // namespace quillon::platform

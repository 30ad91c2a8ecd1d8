/*
 * Reads and writes whole files through Win32 handles, and reports a file's identity and times. A
 * TFile owns one handle, opened in its constructor and held as an integer in which -1 means
 * closed. Reading, writing, syncing and closing throw EInOutError with the path and an errno
 * value, whereas the queries and SetTimes answer failure with an empty optional or false. FileIdAt
 * builds its identity the same way as TFile::Id, so the two can be compared to learn whether a
 * path still names the open file.
 */
#include "quillon/platform/File.h"

#include <algorithm>
#include <utility>
#include <windows.h>

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/windows/Win32Error.h"
#include "quillon/platform/windows/Win32Text.h"

// Every handle lets others read, write, move and delete the file, so that a rotation that
// moves a backup, or the deletion of one, never fails while it is being compressed.

namespace quillon::platform {

namespace {

/// 100 ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr std::int64_t cEpochIntervals = 116'444'736'000'000'000;
constexpr DWORD cShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
/// The most that one ReadFile or WriteFile is handed.
constexpr std::size_t cMaxChunk = std::size_t{1} << 30;

// Takes the error code by value, so callers read GetLastError before the message is built and
// nothing done here can overwrite it.
[[noreturn]] void RaiseIo(const char* aWhat, const std::string& aPath, DWORD aError) {
    throw EInOutError(std::string(aWhat) + " \"" + aPath + "\": " + Win32ErrorMessage(aError),
                      ErrnoOfWin32Error(aError));
}

HANDLE HandleOf(std::intptr_t aHandle) noexcept {
    return reinterpret_cast<HANDLE>(aHandle); // NOLINT(performance-no-int-to-ptr)
}

// Joins the two halves into one count, then shifts the epoch: 116444736000000003 intervals give 3
// * 100 = 300 ns after 1970. Times before 1970 come out negative.
std::int64_t Ns(const FILETIME& aTime) noexcept {
    const auto intervals = static_cast<std::int64_t>((std::uint64_t{aTime.dwHighDateTime} << 32U) |
                                                     aTime.dwLowDateTime);
    return (intervals - cEpochIntervals) * 100;
}

// The division drops what is finer than 100 ns, so 250 ns becomes 2 intervals and reads back
// through Ns as 200.
FILETIME FileTime(std::int64_t aNs) noexcept {
    const auto intervals = static_cast<std::uint64_t>(aNs / 100 + cEpochIntervals);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(intervals);
    time.dwHighDateTime = static_cast<DWORD>(intervals >> 32U);
    return time;
}

// Reading needs an existing file; any other access creates the file or empties the one already
// there. FILE_READ_ATTRIBUTES is added for writing because GENERIC_WRITE does not include it and
// Times needs it.
std::intptr_t OpenHandle(const std::string& aPath, TFileAccess aAccess) {
    const bool reading = aAccess == TFileAccess::Read;
    const HANDLE handle =
        ::CreateFileW(Widen(NativePath(aPath)).c_str(),
                      reading ? GENERIC_READ : GENERIC_WRITE | FILE_READ_ATTRIBUTES, cShareAll,
                      nullptr, reading ? OPEN_EXISTING : CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        RaiseIo(reading ? "Cannot open file" : "Cannot create file", aPath, ::GetLastError());
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

} // namespace

// Permission bits are POSIX's: a new file here takes what its folder passes on.
TFile::TFile(std::string aPath, TFileAccess aAccess, TPermissions /*aPermissions*/)
    : fPath(std::move(aPath)), fHandle(OpenHandle(fPath, aAccess)) {}

TFile::~TFile() {
    if (fHandle != -1) {
        ::CloseHandle(HandleOf(fHandle));
    }
}

// One call may return fewer bytes than asked for, and never more than cMaxChunk, so a caller that
// wants more has to loop; 0 for a nonzero aCount means the end of the file.
std::size_t TFile::Read(void* aData, std::size_t aCount) {
    DWORD got = 0;
    if (::ReadFile(HandleOf(fHandle), aData, static_cast<DWORD>(std::min(aCount, cMaxChunk)), &got,
                   nullptr) == 0) {
        RaiseIo("Cannot read file", fPath, ::GetLastError());
    }
    return got;
}

// Loops until everything is taken: 2.5 GiB goes out as at least three calls. If a later call
// fails, the bytes of the earlier ones stay in the file.
void TFile::Write(const void* aData, std::size_t aCount) {
    const char* data = static_cast<const char*>(aData);
    while (aCount > 0) {
        DWORD written = 0;
        if (::WriteFile(HandleOf(fHandle), data, static_cast<DWORD>(std::min(aCount, cMaxChunk)),
                        &written, nullptr) == 0) {
            RaiseIo("Cannot write to file", fPath, ::GetLastError());
        }
        // Success with nothing written would repeat this loop forever, so it is raised as a full
        // disk.
        if (written == 0) {
            RaiseIo("Cannot write to file", fPath, ERROR_DISK_FULL);
        }
        data += written;
        aCount -= written;
    }
}

std::optional<TFileId> TFile::Id() const noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(HandleOf(fHandle), &info) == 0) {
        return std::nullopt;
    }
    // The file index alone, as TFileStream::Status has it: Wine reports no volume for a
    // handle whose file was moved.
    return TFileId{0, (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow};
}

TPermissions TFile::Permissions() const noexcept {
    return std::nullopt;
}

std::optional<TFileTimes> TFile::Times() const noexcept {
    FILETIME accessed;
    FILETIME written;
    if (::GetFileTime(HandleOf(fHandle), nullptr, &accessed, &written) == 0) {
        return std::nullopt;
    }
    return TFileTimes{Ns(accessed), Ns(written)};
}

// Needs a file opened for writing: a handle with GENERIC_READ alone may not change times, and the
// result is then false.
bool TFile::SetTimes(const TFileTimes& aTimes) noexcept {
    const FILETIME accessed = FileTime(aTimes.AccessNs);
    const FILETIME written = FileTime(aTimes.WriteNs);
    return ::SetFileTime(HandleOf(fHandle), nullptr, &accessed, &written) != 0;
}

void TFile::Sync() {
    if (::FlushFileBuffers(HandleOf(fHandle)) == 0) {
        RaiseIo("Cannot sync file", fPath, ::GetLastError());
    }
}

void TFile::Close() {
    if (fHandle == -1) {
        return;
    }
    // The field becomes -1 before the result is checked, so that after a throw the destructor does
    // not close the same handle value again.
    if (::CloseHandle(HandleOf(std::exchange(fHandle, -1))) == 0) {
        RaiseIo("Cannot close file", fPath, ::GetLastError());
    }
}

std::optional<TFileId> FileIdAt(std::string_view aPath) noexcept {
    try {
        // Opened for its attributes only; a link (reparse point) is opened itself.
        const HANDLE handle = ::CreateFileW(
            Widen(NativePath(aPath)).c_str(), FILE_READ_ATTRIBUTES, cShareAll, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return std::nullopt;
        }
        BY_HANDLE_FILE_INFORMATION info;
        // The result is kept until the handle is closed, so that both outcomes release it.
        const BOOL read = ::GetFileInformationByHandle(handle, &info);
        ::CloseHandle(handle);
        if (read == 0) {
            return std::nullopt;
        }
        return TFileId{0, (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow};
    } catch (const std::exception&) { // no memory for the path
        return std::nullopt;
    }
}

void SyncFolder(std::string_view /*aFolder*/) noexcept {}

} // namespace quillon::platform

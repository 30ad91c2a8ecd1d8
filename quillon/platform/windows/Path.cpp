#include "quillon/platform/Path.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <io.h>
#include <optional>
#include <windows.h>
// <windows.h> names its ANSI and wide forms through these macros, which would rename the
// platform layer's own MoveFile and DeleteFile here.
#undef MoveFile
#undef DeleteFile

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/PathRules.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/windows/Win32Error.h"
#include "quillon/platform/windows/Win32Text.h"

namespace quillon::platform {

namespace {

DWORD Attributes(std::string_view aPath) {
    return ::GetFileAttributesW(Widen(NativePath(aPath)).c_str());
}

bool FolderOfExists(const std::string& aNativePath) {
    const std::string folder = ExtractFileDir(aNativePath);
    return folder.empty() || DirectoryExists(folder);
}

/// Raises the error class that matches a failed move or delete of aSource.
[[noreturn]] void RaiseFileError(DWORD aError, const std::string& aWhat, const std::string& aSource,
                                 bool aMissingIsInOut = false) {
    const std::string message = aWhat + ": " + Win32ErrorMessage(aError);
    const int code = ErrnoOfWin32Error(aError);
    switch (aError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        if (Attributes(aSource) == INVALID_FILE_ATTRIBUTES && FolderOfExists(aSource)) {
            if (aMissingIsInOut) {
                throw EInOutError(message, code);
            }
            throw EFileNotFoundException(message);
        }
        throw EPathError(message);
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
        throw EPathError(message);
    default:
        throw EInOutError(message, code);
    }
}

/// The file whose byte-range lock stands for the folder's: folders take no such locks.
constexpr std::string_view cFolderLockName = ".quillon-folder-lock";
/// The locked byte lies far past any data, so that the lock never blocks reads or writes.
constexpr DWORD cLockOffsetHigh = 0x40000000;

} // namespace

char NativeSeparator() noexcept {
    return '\\';
}

std::size_t DriveLength(std::string_view aPath) noexcept {
    // A drive letter roots a name, as Windows users expect.
    const bool drive =
        aPath.size() >= 2 && aPath[1] == ':' &&
        ((aPath[0] >= 'A' && aPath[0] <= 'Z') || (aPath[0] >= 'a' && aPath[0] <= 'z'));
    return drive ? 2 : 0;
}

std::string_view FolderLeavingChars() noexcept {
    return "/\\:";
}

bool FileExists(std::string_view aPath) {
    const DWORD attributes = Attributes(aPath);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

TPathKind PathKind(std::string_view aPath) {
    const DWORD attributes = Attributes(aPath);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return TPathKind::None;
    }
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
               ? TPathKind::RegularFile
               : TPathKind::Other;
}

std::optional<TPathInfo> PathInfo(std::string_view aPath, bool aFollowLink) {
    DWORD attributes = 0;
    FILETIME written{};
    std::uint64_t size = 0;
    const std::wstring wide = Widen(NativePath(aPath));
    if (aFollowLink) {
        // Opened for its attributes only, by whatever the link leads to.
        const HANDLE handle =
            ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return std::nullopt;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const BOOL read = ::GetFileInformationByHandle(handle, &info);
        ::CloseHandle(handle);
        if (read == FALSE) {
            return std::nullopt;
        }
        attributes = info.dwFileAttributes;
        written = info.ftLastWriteTime;
        size = (std::uint64_t{info.nFileSizeHigh} << 32U) | info.nFileSizeLow;
    } else {
        WIN32_FILE_ATTRIBUTE_DATA info{};
        if (::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info) == FALSE) {
            return std::nullopt;
        }
        attributes = info.dwFileAttributes;
        written = info.ftLastWriteTime;
        size = (std::uint64_t{info.nFileSizeHigh} << 32U) | info.nFileSizeLow;
    }
    // File times count 100 ns from 1601.
    constexpr std::int64_t cFrom1601To1970 = 116'444'736'000'000'000;
    const auto ticks = static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32U) |
                                                 written.dwLowDateTime);
    TPathInfo result;
    result.Kind = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
                      ? TPathKind::RegularFile
                      : TPathKind::Other;
    result.Size = static_cast<std::int64_t>(size);
    result.ModifiedNs = (ticks - cFrom1601To1970) * 100;
    return result;
}

bool DirectoryExists(std::string_view aPath) {
    const DWORD attributes = Attributes(aPath);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DirectoryIsWritable(std::string_view aPath) {
    std::string folder = NativePath(aPath);
    if (folder.empty()) {
        folder = ".";
    }
    if (!DirectoryExists(folder)) {
        return false;
    }
    // A file that vanishes on close proves it without leaving anything behind.
    const std::string probe = folder + "\\.quillon-probe-" + std::to_string(CurrentProcessId()) +
                              "-" + std::to_string(CurrentThreadId());
    const HANDLE handle =
        ::CreateFileW(Widen(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(handle);
    return true;
}

// Permission bits are POSIX's: a new folder here takes what its parent passes on.
bool ForceDirectories(std::string_view aPath, TPermissions aPermissions) {
    std::string path = CheckedNativePath(aPath);
    while (path.size() > 1 && path.back() == '\\' && !(path.size() == 3 && path[1] == ':')) {
        path.pop_back();
    }
    if (path.empty()) {
        return false;
    }
    if (DirectoryExists(path)) {
        return true;
    }
    const std::string parent = ExtractFileDir(path);
    if (!parent.empty() && parent != path) {
        ForceDirectories(parent, aPermissions);
    }
    if (::CreateDirectoryW(Widen(path).c_str(), nullptr) != 0) {
        return true;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME) {
        throw EPathError("Cannot create directory " + Quoted(path) + ": " +
                         Win32ErrorMessage(error));
    }
    return error == ERROR_ALREADY_EXISTS && DirectoryExists(path);
}

void MoveFile(std::string_view aSource, std::string_view aDestination) {
    const std::string source = CheckedNativePath(aSource);
    const std::string destination = CheckedNativePath(aDestination);
    // Without MOVEFILE_REPLACE_EXISTING an existing destination is never replaced. Other
    // handles on the source may stay open: the library opens its files with FILE_SHARE_DELETE.
    if (::MoveFileExW(Widen(source).c_str(), Widen(destination).c_str(), 0) == 0) {
        const DWORD error = ::GetLastError();
        RaiseFileError(error, "Cannot move " + Quoted(source) + " to " + Quoted(destination),
                       source);
    }
}

void DeleteFile(std::string_view aPath) {
    const std::string path = CheckedNativePath(aPath);
    if (::DeleteFileW(Widen(path).c_str()) == 0) {
        const DWORD error = ::GetLastError();
        RaiseFileError(error, "Cannot delete " + Quoted(path), path, true);
    }
}

namespace {

/// Tries to lock one far byte of the lock file every 10 ms, while aWaited (counted in the
/// pauses, so that the replaceable sleep rules it) stays within aTimeoutMs: the queue's byte
/// (offset 1) or the folder's (offset 0).
TLockResult LockByte(HANDLE aHandle, DWORD aOffset, DWORD aFlags, std::uint32_t& aWaited,
                     std::uint32_t aTimeoutMs) {
    constexpr std::uint32_t cPauseMs = 10;
    for (;; aWaited += cPauseMs) {
        OVERLAPPED at{};
        at.Offset = aOffset;
        at.OffsetHigh = cLockOffsetHigh;
        if (::LockFileEx(aHandle, aFlags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
            return TLockResult::Locked;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            return TLockResult::Unsupported;
        }
        if (aWaited >= aTimeoutMs) {
            return TLockResult::Busy;
        }
        Sleep(cPauseMs);
    }
}

} // namespace

// Folders take no byte-range locks on Windows: a file of the folder stands for it, its far
// byte locked shared or exclusive through LockFileEx. Waiters try again every 10 ms, and
// take turns through the byte after it, the queue: whoever holds the queue's byte is next,
// and holds it only until it has the folder's. Without it a writer letting go of the folder
// took it again ahead of the waiter, whose 10 ms tries mostly found it taken, and two writers
// rotating one file back to back starved each other for seconds.
TFolderLock::TFolderLock(std::string_view aFolder, TKind aKind, std::uint32_t aTimeoutMs) {
    std::string folder = NativePath(aFolder);
    if (folder.empty()) {
        folder = ".";
    }
    const std::string path = folder + "\\" + std::string(cFolderLockName);
    const HANDLE handle = ::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    fHandle = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), 0);
    if (fHandle < 0) {
        ::CloseHandle(handle);
        return;
    }
    const DWORD flags = aKind == TKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : DWORD{0};
    std::uint32_t waited = 0;
    const TLockResult turn = LockByte(handle, 1, LOCKFILE_EXCLUSIVE_LOCK, waited, aTimeoutMs);
    if (turn == TLockResult::Busy) {
        fResult = TLockResult::Busy;
        return;
    }
    fResult = LockByte(handle, 0, flags, waited, aTimeoutMs);
    if (turn == TLockResult::Locked) {
        OVERLAPPED at{};
        at.Offset = 1;
        at.OffsetHigh = cLockOffsetHigh;
        ::UnlockFileEx(handle, 0, 1, 0, &at); // the next waiter's turn
    }
}

TFolderLock::~TFolderLock() {
    if (fHandle >= 0) {
        ::_close(fHandle); // closing the handle lets go of the lock
    }
}

std::string SysErrorMessage(int aErrorCode) {
    char buffer[256];
    if (::strerror_s(buffer, sizeof buffer, aErrorCode) != 0) {
        return "Error " + std::to_string(aErrorCode);
    }
    return buffer;
}

} // namespace quillon::platform

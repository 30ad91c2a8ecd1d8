#pragma once

// The path rules in which the systems differ, defined once per system (posix/Path.cpp,
// windows/Path.cpp), and the checks that both systems' file and path sources share
// (Path.cpp). Everything else about paths is one rule for both (Path.h).

#include <cstddef>
#include <string>
#include <string_view>

#include "quillon/platform/FileStream.h"

namespace quillon::platform {

/// The separator of this system's paths: NativePath turns every separator into it and
/// PathCombine puts it between a folder and a name ('/' on POSIX, '\' on Windows).
char NativeSeparator() noexcept;
/// How many leading characters of aPath name the drive that roots it ("C:" on Windows: 2);
/// 0 where paths have no drives (on POSIX "C:x" is a name like any other).
std::size_t DriveLength(std::string_view aPath) noexcept;
/// The characters that take a name part out of its folder: the separators, and on Windows the
/// colon, which makes a drive or a stream of what comes before it.
std::string_view FolderLeavingChars() noexcept;

/// Whether aPath holds a character that paths may not contain (codes 0 to 31, '"', '<', '>',
/// '|').
bool HasForbiddenPathChar(std::string_view aPath) noexcept;
/// aPath between double quotes, for messages.
std::string Quoted(std::string_view aPath);
/// The native form of a path that is about to reach the system; a forbidden character (a NUL
/// among them) raises EPathError, so that the system never sees such a path.
std::string CheckedNativePath(std::string_view aPath);
/// Whether aPath starts at a root of its own: a separator or a drive.
bool IsRootedPath(std::string_view aPath) noexcept;
/// The full path of a file, for messages: a rooted one as it is, any other one under the
/// current directory.
std::string ExpandedFileName(const std::string& aNativePath);
/// Raises EFOpenError (aMode OpenWrite) or EFCreateError for a file that could not be
/// opened, naming its full path and aReason.
[[noreturn]] void RaiseOpenError(const std::string& aNativePath, TFileMode aMode, int aErrorCode,
                                 const std::string& aReason);

} // namespace quillon::platform

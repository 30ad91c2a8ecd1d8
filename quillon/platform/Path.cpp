#include "quillon/platform/Path.h"

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/PathRules.h"
#include "quillon/platform/Process.h"

// The path rules that are the same on every system; where the systems differ they ask
// PathRules.h, whose answers each system's Path.cpp gives.

namespace quillon::platform {

bool HasForbiddenPathChar(std::string_view aPath) noexcept {
    for (const char c : aPath) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || c == '"' || c == '<' || c == '>' || c == '|') {
            return true;
        }
    }
    return false;
}

std::string Quoted(std::string_view aPath) {
    return "\"" + std::string(aPath) + "\"";
}

std::string CheckedNativePath(std::string_view aPath) {
    if (HasForbiddenPathChar(aPath)) {
        throw EPathError("Invalid characters in path " + Quoted(aPath));
    }
    return NativePath(aPath);
}

bool IsRootedPath(std::string_view aPath) noexcept {
    return (!aPath.empty() && IsPathSeparator(aPath.front())) || DriveLength(aPath) > 0;
}

std::string ExpandedFileName(const std::string& aNativePath) {
    if (IsRootedPath(aNativePath)) {
        return aNativePath;
    }
    return CurrentDirectory() + NativeSeparator() + aNativePath;
}

void RaiseOpenError(const std::string& aNativePath, TFileMode aMode, int aErrorCode,
                    const std::string& aReason) {
    const std::string reason = "\"" + ExpandedFileName(aNativePath) + "\". " + aReason;
    if (aMode == TFileMode::OpenWrite) {
        throw EFOpenError("Cannot open file " + reason, aErrorCode);
    }
    throw EFCreateError("Cannot create file " + reason, aErrorCode);
}

std::string NativePath(std::string_view aPath) {
    std::string result(aPath);
    const char separator = NativeSeparator();
    for (char& c : result) {
        if (IsPathSeparator(c)) {
            c = separator;
        }
    }
    return result;
}

bool LeadsOutOfItsFolder(std::string_view aNamePart) noexcept {
    return aNamePart.find_first_of(FolderLeavingChars()) != std::string_view::npos ||
           aNamePart == "." || aNamePart == "..";
}

std::string PathCombine(std::string_view aFolder, std::string_view aName) {
    if (HasForbiddenPathChar(aFolder)) {
        throw EArgumentException("Illegal characters in path " + Quoted(aFolder));
    }
    if (HasForbiddenPathChar(aName)) {
        throw EArgumentException("Illegal characters in path " + Quoted(aName));
    }
    if (aFolder.empty()) {
        return std::string(aName);
    }
    if (aName.empty()) {
        return std::string(aFolder);
    }
    if (IsRootedPath(aName)) {
        return std::string(aName);
    }
    std::string result(aFolder);
    // A bare drive ("C:") is the current folder of that drive: nothing goes between.
    if (!IsPathSeparator(aFolder.back()) && aFolder.size() != DriveLength(aFolder)) {
        result += NativeSeparator();
    }
    result += aName;
    return result;
}

std::string ExtractFileName(std::string_view aPath) {
    const std::size_t separator = aPath.find_last_of("/\\");
    if (separator == std::string_view::npos) {
        return std::string(aPath.substr(DriveLength(aPath)));
    }
    return std::string(aPath.substr(separator + 1));
}

std::string ExtractFileDir(std::string_view aPath) {
    const std::size_t separator = aPath.find_last_of("/\\");
    if (separator == std::string_view::npos) {
        return std::string(aPath.substr(0, DriveLength(aPath)));
    }
    // A root keeps its separator: "/" and a drive's "C:\".
    const bool isRoot = separator == 0 || (separator == 2 && aPath[1] == ':');
    return std::string(aPath.substr(0, isRoot ? separator + 1 : separator));
}

std::string RemoveFileExt(std::string_view aFileName) {
    const std::size_t dot = aFileName.find_last_of('.');
    return std::string(dot == std::string_view::npos ? aFileName : aFileName.substr(0, dot));
}

std::string ModuleName() {
    return RemoveFileExt(ExtractFileName(ExecutablePath()));
}

} // namespace quillon::platform

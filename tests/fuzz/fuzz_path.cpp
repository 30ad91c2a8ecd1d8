// Fuzzes PathCombine and the path part routines. Input: the folder on the first line, the
// name in the rest.
//
// Properties: PathCombine raises EArgumentException exactly when a part holds a character
// that paths may not contain, and otherwise joins as documented; the file name of a path is
// a suffix of it without separators, its folder a prefix.

#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"

using namespace quillon;
using quillon::fuzz::NextLine;
using quillon::fuzz::Require;

namespace {

bool Forbidden(std::string_view aText) {
    for (const char c : aText) {
        if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '<' || c == '>' || c == '|') {
            return true;
        }
    }
    return false;
}

void CheckParts(const std::string& aPath) {
    const std::string name = platform::ExtractFileName(aPath);
    Require(aPath.ends_with(name), "the file name ends the path");
    Require(name.find_first_of("/\\") == std::string::npos, "a file name has no separator");
    const std::string folder = platform::ExtractFileDir(aPath);
    Require(aPath.starts_with(folder), "the folder starts the path");
    const std::string bare = platform::RemoveFileExt(name);
    Require(name.starts_with(bare), "removing the extension keeps the start");
    Require(platform::NativePath(aPath).size() == aPath.size(), "native paths keep their length");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    std::string_view input(reinterpret_cast<const char*>(aData), aSize);
    const std::string_view folder = NextLine(input);
    const std::string_view name = input;
    const bool forbidden = Forbidden(folder) || Forbidden(name);

    std::string joined;
    try {
        joined = platform::PathCombine(folder, name);
    } catch (const platform::EArgumentException&) {
        Require(forbidden, "only a forbidden character is an argument error");
        CheckParts(std::string(folder));
        return 0;
    }
    Require(!forbidden, "a forbidden character is an argument error");
    const bool rooted = !name.empty() && platform::IsPathSeparator(name.front());
    if (folder.empty() || rooted) {
        Require(joined == name, "an empty folder or a rooted name gives the name");
    } else if (name.empty()) {
        Require(joined == folder, "an empty name gives the folder");
    } else {
        const bool ends = platform::IsPathSeparator(folder.back());
        Require(joined == std::string(folder) + (ends ? "" : "/") + std::string(name),
                "folder, one separator, name");
    }
    CheckParts(joined);
    return 0;
}

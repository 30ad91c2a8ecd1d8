// Fuzzes Format and FormatTo. Input: the format on the first line, then one argument a line,
// its first character naming its kind (i 32-bit integer, l 64-bit integer, f floating point,
// s text, c character, b boolean, p pointer) and the rest its value; at most eight.
//
// Properties: Format returns or raises EConvertError, nothing else; FormatTo and a
// TCompiledFormat of the same layout append exactly what Format returns, raise where it raises
// and then leave their buffer as it was; a format without "%" is copied unchanged.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/runtime/Format.h"

using namespace quillon;
using quillon::fuzz::NextLine;
using quillon::fuzz::Require;

namespace {

constexpr std::size_t cMaxArgs = 8;
/// Widths and precisions up to this are honoured; larger ones only ask for gigabytes of
/// spaces, which is no fault.
constexpr std::int64_t cMaxField = 9999;

/// Whether the format asks for a field wider than cMaxField through its digits.
bool HasHugeField(std::string_view aFormat) {
    std::size_t run = 0;
    for (const char c : aFormat) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 4) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    std::string_view input(reinterpret_cast<const char*>(aData), aSize);
    const std::string_view format = NextLine(input);
    if (HasHugeField(format)) {
        return 0;
    }
    // "*" takes a width from an integer argument: keep those small too.
    const bool starred = format.find('*') != std::string_view::npos;
    const auto field = [&](std::int64_t aValue) {
        return starred ? aValue % (cMaxField + 1) : aValue;
    };

    std::deque<std::string> texts; // the arguments refer to these characters
    std::vector<platform::TVarRec> args;
    while (!input.empty() && args.size() < cMaxArgs) {
        const std::string_view line = NextLine(input);
        if (line.empty()) {
            continue;
        }
        const std::string value(line.substr(1));
        switch (line.front()) {
        case 'i':
            args.emplace_back(static_cast<int>(field(std::strtol(value.c_str(), nullptr, 0))));
            break;
        case 'l':
            args.emplace_back(field(std::strtoll(value.c_str(), nullptr, 0)));
            break;
        case 'f':
            args.emplace_back(std::strtod(value.c_str(), nullptr));
            break;
        case 'c':
            args.emplace_back(value.empty() ? '\0' : value.front());
            break;
        case 'b':
            args.emplace_back(value == "1");
            break;
        case 'p':
            args.emplace_back(reinterpret_cast<const void*>(
                static_cast<std::uintptr_t>(std::strtoull(value.c_str(), nullptr, 0))));
            break;
        default:
            texts.push_back(value);
            args.emplace_back(std::string_view(texts.back()));
            break;
        }
    }

    std::string result;
    bool raised = false;
    try {
        result = platform::Format(format, args);
    } catch (const platform::EConvertError&) {
        raised = true;
    }

    const std::string prefix = "kept\xC3\xA9";
    std::string buffer = prefix;
    try {
        platform::FormatTo(buffer, format, args);
        Require(!raised, "FormatTo succeeds where Format raised");
        Require(buffer == prefix + result, "FormatTo appends what Format returns");
    } catch (const platform::EConvertError&) {
        Require(raised, "FormatTo raises where Format succeeded");
        Require(buffer == prefix, "FormatTo leaves its buffer as it was on an error");
    }
    const platform::TCompiledFormat compiled{std::string(format)};
    buffer = prefix;
    try {
        compiled.FormatTo(buffer, args);
        Require(!raised, "a compiled layout succeeds where Format raised");
        Require(buffer == prefix + result, "a compiled layout appends what Format returns");
    } catch (const platform::EConvertError&) {
        Require(raised, "a compiled layout raises where Format succeeded");
        Require(buffer == prefix, "a compiled layout leaves its buffer as it was on an error");
    }
    if (format.find('%') == std::string_view::npos) {
        Require(!raised && result == format, "a format without specifiers is copied");
    }
    return 0;
}

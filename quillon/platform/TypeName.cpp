/*
 * Turns a type's mangled name into readable text and drops the qualifiers before the class name.
 */
#include "quillon/platform/TypeName.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace quillon::platform {

std::string ClassNameOf(const std::type_info& aType) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free; if it fails, the raw name
    // is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(aType.name(), nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : aType.name();
    // Strip the namespaces of the class itself, not those inside template arguments.
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            // "a::B<c::D>" sets start to 3 and ignores the inner "::" at depth 1, leaving
            // "B<c::D>".
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

} // namespace quillon::platform

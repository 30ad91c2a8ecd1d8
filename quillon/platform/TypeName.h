#pragma once

#include <string>
#include <typeinfo>

namespace quillon::platform {

/// The demangled class name of a type, without its namespaces: "TQuillonFileAppender".
std::string ClassNameOf(const std::type_info& aType);

/// The class name of the object behind a reference (its dynamic type).
template <class T>
std::string ClassName(const T& aObject) {
    return ClassNameOf(typeid(aObject));
}

} // namespace quillon::platform

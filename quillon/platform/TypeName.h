#pragma once

#include <string>
#include <type_traits>
#include <typeinfo>

namespace quillon::platform {

/// The demangled class name of a type, without its namespaces: "TQuillonFileAppender".
std::string ClassNameOf(const std::type_info& aType);

/// An object that reports under another class name than its own: a wrapper that stands for
/// the object it wraps.
class INamedForReports {
public:
    /// The class name that reports give the object.
    virtual std::string ClassNameForReports() const = 0;

protected:
    ~INamedForReports() = default;
};

/// The class name of the object behind a reference (its dynamic type), or the one it
/// reports under (INamedForReports).
template <class T>
std::string ClassName(const T& aObject) {
    if constexpr (std::is_polymorphic_v<T>) {
        if (const auto* named = dynamic_cast<const INamedForReports*>(&aObject)) {
            return named->ClassNameForReports();
        }
    }
    return ClassNameOf(typeid(aObject));
}

} // namespace quillon::platform

#pragma once

// Key/value fields given with a row, after its format arguments:
//
//   QUILLON_INFO(log, "order {} paid", id, quillon::Field("order", id),
//   quillon::Field("eur", 9.5));
//
// The message reads "order 42 paid"; the fields travel beside it to every appender: JSON Lines
// keys, a syslog structured-data element, journald fields, " order=42 eur=9.5" on the console.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "quillon/core/Quillon.h"

namespace quillon {

/// A field as given to a logging call: its name and a reference to its value, which is
/// formatted with fmt ("{}", so fmt::formatter<T> decides) only when the row is written.
template <typename T>
struct TFieldArg {
    std::string_view Name; ///< the key
    const T& Value;        ///< the value, alive until the call returns
};

/// A key/value pair for a row: pass it after the format arguments. The value is anything fmt
/// formats; numbers and bools keep their type in JSON.
template <typename T>
constexpr TFieldArg<T> Field(std::string_view aName, const T& aValue) noexcept {
    return TFieldArg<T>{aName, aValue};
}

namespace detail {

/// Whether T is a TFieldArg.
template <typename T>
struct IsFieldArg : std::false_type {};
/// A TFieldArg is one.
template <typename T>
struct IsFieldArg<TFieldArg<T>> : std::true_type {};

/// Whether T (as a logging call's argument type) is a field.
template <typename T>
inline constexpr bool cIsField = IsFieldArg<std::remove_cvref_t<T>>::value;

/// How many of the arguments are fields.
template <typename... Args>
inline constexpr std::size_t cFieldCount = (std::size_t{0} + ... + (cIsField<Args> ? 1 : 0));

/// Whether every field comes after every format argument.
template <typename... Args>
constexpr bool FieldsTrail() noexcept {
    bool seenField = false;
    bool ok = true;
    ((seenField = seenField || cIsField<Args>, ok = ok && (cIsField<Args> || !seenField)), ...);
    return ok;
}

/// The kind of a field's value type.
template <typename T>
constexpr TLogField::TKind FieldKind() noexcept {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        return TLogField::TKind::Bool;
    } else if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, char>) {
        return TLogField::TKind::Number;
    } else {
        return TLogField::TKind::Text;
    }
}

/// Renders a field argument into aOut[aIndex++]; other arguments are skipped.
template <typename Array, typename T>
void CollectField(Array& aOut, std::size_t& aIndex, const T& aArg) {
    if constexpr (cIsField<T>) {
        TLogField& field = aOut[aIndex++];
        field.Name.assign(aArg.Name);
        fmt::format_to(std::back_inserter(field.Value), "{}", aArg.Value);
        field.Kind = FieldKind<decltype(aArg.Value)>();
    }
}

} // namespace detail
} // namespace quillon

namespace fmt {

/// A field formats as its value, should a format string reach it.
template <typename T>
struct formatter<quillon::TFieldArg<T>> {
    /// Accepts no format options.
    constexpr auto parse(format_parse_context& aContext) { return aContext.begin(); }
    /// Writes the value.
    auto format(const quillon::TFieldArg<T>& aField, format_context& aContext) const {
        return fmt::format_to(aContext.out(), "{}", aField.Value);
    }
};

} // namespace fmt

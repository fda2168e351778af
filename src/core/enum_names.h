#pragma once
// Enumerations written as fixed texts on the wire: one table of (value, text)
// pairs per enumeration, read both ways.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace cv {

template <class E, std::size_t N>
using EnumNames = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`; empty when the table does not hold it.
template <class E, std::size_t N>
constexpr std::string_view enumName(const EnumNames<E, N>& names, E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return {};
}

// The value written as `name`.
template <class E, std::size_t N>
constexpr std::optional<E> enumNamed(const EnumNames<E, N>& names, std::string_view name) {
  for (const auto& [v, n] : names) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace cv

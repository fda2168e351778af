#pragma once
// Enumerations written as fixed texts on the wire: one table of (value, text)
// pairs per enumeration, read both ways.

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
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

// A table of (value, number) pairs, such as the step marker of each stage.
template <class E, std::size_t N>
using EnumNumbers = std::array<std::pair<E, int>, N>;

// The number of `value`; `fallback` when the table does not hold it.
template <class E, std::size_t N>
constexpr int enumNumber(const EnumNumbers<E, N>& numbers, E value, int fallback) {
  for (const auto& [v, number] : numbers) {
    if (v == value) return number;
  }
  return fallback;
}

// An enumeration that travels as text specialises this with its two
// lookups and the word its decoding errors use; the JSON codec then writes
// it as its name and treats the value 0 as empty:
//   template <> struct EnumText<Stage> {
//     static constexpr auto name = stageName;
//     static constexpr auto named = stageNamed;
//     static constexpr std::string_view what = "stage";
//   };
template <class E>
struct EnumText;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumText<E>::what;
};

}  // namespace cv

// Small generic numeric helpers. Pure functions; safe everywhere.
#pragma once

#include <concepts>

namespace kelvane::math {

// The largest of the arguments; the first of equals.
template <std::totally_ordered T, std::same_as<T>... R>
constexpr T Max(T a, R... rest) {
  ((a = rest > a ? rest : a), ...);
  return a;
}

// The smallest of the arguments; the first of equals.
template <std::totally_ordered T, std::same_as<T>... R>
constexpr T Min(T a, R... rest) {
  ((a = rest < a ? rest : a), ...);
  return a;
}

}  // namespace kelvane::math

// Small generic helpers over lists (std::vector). Stateless; each call works on its arguments
// only and is as thread-safe as reading them.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace kelvane::slice {

// The values of in that offer T, in order, as T. Values that do not are skipped.
template <typename T, typename S>
std::vector<std::shared_ptr<T>> FilterType(const std::vector<std::shared_ptr<S>>& in) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(in.size());
  for (const auto& v : in) {
    if (auto t = std::dynamic_pointer_cast<T>(v)) out.push_back(std::move(t));
  }
  return out;
}

// The values of in for which keep is true, in order.
template <typename V, typename F>
std::vector<V> Filter(const std::vector<V>& in, F keep) {
  std::vector<V> out;
  std::copy_if(in.begin(), in.end(), std::back_inserter(out), keep);
  return out;
}

// The results of fn for every value of in, in order.
template <typename V, typename F>
auto Map(const std::vector<V>& in, F fn) {
  std::vector<decltype(fn(in.front()))> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(fn(v));
  return out;
}

// The position of the first value equal to v, or -1.
template <typename V, typename U>
std::ptrdiff_t Index(const std::vector<V>& in, const U& v) {
  auto it = std::find(in.begin(), in.end(), v);
  return it == in.end() ? -1 : it - in.begin();
}

template <typename V, typename U>
bool Contains(const std::vector<V>& in, const U& v) {
  return Index(in, v) >= 0;
}

}  // namespace kelvane::slice

// Package-internal: the context keys of lg and the typed helpers that store and read values
// under them. Other packages use Tracer, Meter and NewHTTP instead.
#pragma once

#include <any>
#include <string>

#include "platform/context/context.hpp"

namespace kelvane::lg {

// Two keys are the same key when both are contextKey values with equal names.
struct contextKey {
  std::string name;
  bool operator==(const contextKey&) const = default;
};

inline const contextKey tracerKey{"tracer"};
inline const contextKey meterKey{"meter"};
inline const contextKey promHTTPKey{"promHTTP"};

// The value under key when it is a V, else V's empty value. Interface values are stored as
// std::shared_ptr<Interface>.
template <typename V, typename K>
V fromContext(const platform::Context& ctx, const K& key) {
  if (const std::any* v = ctx.Value(key)) {
    if (const V* typed = std::any_cast<V>(v)) return *typed;
  }
  return V{};
}

template <typename K, typename V>
platform::Context toContext(const platform::Context& ctx, const K& key, V value) {
  return platform::WithValue(ctx, key, std::move(value));
}

}  // namespace kelvane::lg

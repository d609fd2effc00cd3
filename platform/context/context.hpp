// Context: cancellation, deadlines and request-scoped values.
//
// A Context is immutable and cheap to copy. Contexts are derived from one another (with
// cancellation, with a deadline, with a value); ending a context ends every context derived
// from it. Background() is the root of every derivation and never ends. Values are kept under
// typed keys: a key matches only a key of the same type that compares equal. Safe for
// concurrent use.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "platform/errors/errors.hpp"
#include "platform/sync/signal.hpp"

namespace platform {

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The empty background context.
  Context();
  static Context Background() { return Context(); }

  // Fires once the context ends; never fires for the background context.
  const Signal& Done() const;
  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  // The deadline in force, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // The value stored under key, or null.
  template <typename K>
  const std::any* Value(const K& key) const {
    if (node_ == nullptr || !node_->values) return nullptr;  // nothing held on the way up
    return Find(
        std::type_index(typeid(K)),
        [](const std::any& stored, const void* wanted) {
          const K* k = std::any_cast<K>(&stored);
          return k != nullptr && *k == *static_cast<const K*>(wanted);
        },
        &key);
  }

  struct CancelState;
  // One step of a derivation: a cancellation scope or a value.
  struct Node {
    std::shared_ptr<const Node> parent;
    // Exactly one of cancel and key_type is set for a derived node.
    std::shared_ptr<CancelState> cancel;
    // Whether this node or one it derives from holds a value: most contexts hold none (a
    // request's, say), and a look-up in them then ends here.
    bool values = true;
    std::optional<std::type_index> key_type;
    std::any key;
    std::any value;
  };

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // The value of the nearest node whose key is of type and for which match(key, wanted) holds.
  const std::any* Find(std::type_index type, bool (*match)(const std::any&, const void*),
                       const void* wanted) const;
  const CancelState* NearestCancel() const;

  static std::pair<Context, CancelFunc> Derive(
      const Context& parent, std::optional<std::chrono::steady_clock::time_point> deadline);
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point when);
  friend Context WithValueAny(const Context& parent, std::type_index type, std::any key,
                              std::any value);
  template <typename K, typename T>
  friend Context WithHeldValue(const Context& parent, const K& key, T value);

  std::shared_ptr<const Node> node_;
};

// A context that ends when cancel is called or the parent ends. Call cancel once done with the
// context, to release what it holds in its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, and the context ends with ErrDeadlineExceeded at the deadline (or earlier,
// when the parent's deadline comes first).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

Context WithValueAny(const Context& parent, std::type_index type, std::any key, std::any value);

// A context that keeps value under key; parent is not changed.
template <typename K>
Context WithValue(const Context& parent, const K& key, std::any value) {
  return WithValueAny(parent, std::type_index(typeid(K)), std::any(key), std::move(value));
}

// As WithValue, with the value kept in the context's own block, where Value(key) holds a
// `const T*` to it: one allocation where a value too large for std::any's own room (a shared
// pointer, say) would take two.
template <typename K, typename T>
Context WithHeldValue(const Context& parent, const K& key, T value) {
  struct Holding : Context::Node {
    Holding(std::shared_ptr<const Node> parent, const K& key, T v)
        : Node{std::move(parent), nullptr, true, std::type_index(typeid(K)), std::any(key), {}},
          held(std::move(v)) {
      this->value = static_cast<const T*>(&held);
    }
    T held;
  };
  return Context(std::make_shared<const Holding>(parent.node_, key, std::move(value)));
}

}  // namespace platform

// Locked: a holder that gives one user at a time exclusive use of a value.
//
// The holder works like a channel of capacity one that carries the only reference to the
// value: while nobody uses the value the reference sits in the slot; Use takes it out, calls
// the callback with it and puts it back on every way out, also when the callback throws.
// Waiting for the value can be abandoned by ending the context. The context handed to the
// callback is marked with the holder's identity, so that a nested Use of the same holder with
// that context is refused at once (ErrNested) instead of waiting for itself for ever.
// Different holders may nest. Every Use that gets past its checks runs in a span whose
// attribute "typeOf" names the guarded type in package-qualified form ("cron.state").
//
// A holder is reached through std::shared_ptr<Locked<T>>; a null pointer is an absent holder.
// All operations are safe for concurrent use.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/lg/lg.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/scope/cleanup.hpp"

namespace kelvane::locker {

// The cause of every refused nested Use: "nested locker call".
extern const platform::Error ErrNested;

// The context key by which a holder marks the contexts that it hands to its callbacks; name is
// the holder's address ("0x" and lower-case hexadecimal digits). Stored with itself as value.
struct ctxKey {
  std::string name;
  bool operator==(const ctxKey&) const = default;
};

namespace internal {

// The type argument T of a compiler-reported signature "... [with T = X; ...]" as written
// there, X.
std::string_view TypeArgument(std::string_view signature);

// A C++ type name in package-qualified form: each qualified name keeps its innermost
// namespace and its own name, joined by "." ("kelvane::cron::state" gives "cron.state"),
// inline namespaces such as "__cxx11" are left out, and template arguments get the same
// treatment.
std::string PackageQualified(std::string_view cxx_name);

template <typename T>
constexpr std::string_view Signature() {
  return __PRETTY_FUNCTION__;
}

// "0x" and the address in lower-case hexadecimal.
std::string Address(const void* p);

}  // namespace internal

// The package-qualified name of T.
template <typename T>
std::string TypeName() {
  return internal::PackageQualified(internal::TypeArgument(internal::Signature<T>()));
}

template <typename T>
class Locked {
 public:
  // A holder whose slot holds initial. REQUIRES: initial is not null.
  explicit Locked(std::shared_ptr<T> initial) : slot_(std::move(initial)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Calls fn(derived context, T&) with exclusive access to the value and returns its error.
  // Fails without calling fn with "locker not initialized" for a null holder, with an error
  // wrapping ErrNested when ctx is a context this holder handed to a callback, and with the
  // context's error when ctx ends before or while waiting.
  template <typename Fn>
  static platform::Error Use(const std::shared_ptr<Locked>& holder, const platform::Context& ctx,
                             Fn&& fn);

  // A copy of the value, taken under Use; Use's error when it fails. The copy is shallow as
  // far as T's own copy is.
  static platform::Result<T> Copy(const std::shared_ptr<Locked>& holder,
                                  const platform::Context& ctx) {
    T out{};
    platform::Error err = Use(holder, ctx, [&out](const platform::Context&, T& v) {
      out = v;
      return platform::Error();
    });
    if (err) return platform::Fail(std::move(err));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<T> slot_;  // empty while in use
};

// A holder whose slot already holds initial.
template <typename T>
std::shared_ptr<Locked<T>> New(T initial) {
  return std::make_shared<Locked<T>>(std::make_shared<T>(std::move(initial)));
}

template <typename T, typename Fn>
platform::Error Use(const std::shared_ptr<Locked<T>>& holder, const platform::Context& ctx,
                    Fn&& fn) {
  return Locked<T>::Use(holder, ctx, std::forward<Fn>(fn));
}

template <typename T>
platform::Result<T> Copy(const std::shared_ptr<Locked<T>>& holder, const platform::Context& ctx) {
  return Locked<T>::Copy(holder, ctx);
}

template <typename T>
template <typename Fn>
platform::Error Locked<T>::Use(const std::shared_ptr<Locked>& holder, const platform::Context& ctx,
                               Fn&& fn) {
  if (!holder) return platform::Error::New("locker not initialized");
  ctxKey key{internal::Address(holder.get())};
  if (ctx.Value(key) != nullptr) {
    return platform::Error::Wrap(ErrNested, ErrNested.Message() + ": " + TypeName<Locked<T>>());
  }

  auto [sctx, span] = lg::Span(platform::WithValue(ctx, key, key));
  span->SetAttribute("typeOf", TypeName<T>());
  if (platform::Error err = ctx.Err()) return err;

  // Wait for the value or the context's end; a waiter is woken by whichever comes first. The
  // wake-up callback holds the holder, so it may safely run late.
  const platform::Signal& done = sctx.Done();
  auto wake = done.OnFire([holder] {
    std::lock_guard lock(holder->mu_);
    holder->cv_.notify_all();
  });
  std::shared_ptr<T> value;
  {
    std::unique_lock lock(holder->mu_);
    holder->cv_.wait(lock, [&] { return holder->slot_ != nullptr || done.Fired(); });
    value = std::move(holder->slot_);
  }
  done.Remove(wake);
  if (!value) return sctx.Err();

  // Put the value back on every way out, before the span ends.
  platform::Cleanup put_back([&holder, &value] {
    std::lock_guard lock(holder->mu_);
    holder->slot_ = std::move(value);
    holder->cv_.notify_one();
  });
  return std::forward<Fn>(fn)(static_cast<const platform::Context&>(sctx), *value);
}

}  // namespace kelvane::locker

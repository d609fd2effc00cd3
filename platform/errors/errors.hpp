// Error values.
//
// An Error is a cheap, immutable, nullable handle: an empty Error means success. An error has a
// message, may wrap one cause, or may join several errors into one. Sentinel errors are made
// once with New and recognised anywhere with Is, which looks through every wrap and through
// every member of a joined error. Errors are safe to copy and share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity (use it as a sentinel, or as a plain error).
  static Error New(std::string message);
  // An error with the given message that wraps cause. An empty cause gives a plain error.
  static Error Wrap(Error cause, std::string message);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message; empty for success.
  const std::string& Message() const;
  // The wrapped cause, or an empty error.
  Error Unwrap() const;
  // The members of a joined error; empty for other errors.
  const std::vector<Error>& Members() const;

  // Same identity (not the same text).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::vector<Error> members;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Error Join(std::vector<Error> errs);

  std::shared_ptr<const Impl> impl_;
};

// Whether err is target, wraps it, or holds it as a member of a joined error (at any depth).
bool Is(const Error& err, const Error& target);

// Joins errors into one: empty ones are skipped, none gives success, one stays itself, several
// give an error whose message is their messages joined by "; ".
Error Join(std::vector<Error> errs);

// The result of an operation that gives a value or an error.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Sentinels shared by the whole platform.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrServerClosed;      // "http: Server closed"

}  // namespace platform

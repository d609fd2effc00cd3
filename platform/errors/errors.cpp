/*
 * Errors are handles to shared constant nodes, and a node's address is its identity. Wrap links a
 * new node to its cause's, while Join gives one a list of members. Is searches that tree depth
 * first, members before cause.
 */
#include "platform/errors/errors.hpp"

namespace platform {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrServerClosed = Error::New("http: Server closed");

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, {}}));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), cause.impl_, {}}));
}

const std::string& Error::Message() const {
  // Static, so that the reference returned for an empty error stays valid.
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

const std::vector<Error>& Error::Members() const {
  static const std::vector<Error> kNone;
  return impl_ ? impl_->members : kNone;
}

bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const Error& m : err.Members()) {
    if (Is(m, target)) return true;
  }
  Error cause = err.Unwrap();
  // An empty cause ends the chain here: passed on to Is, it would match an empty target, and every
  // error would count as success.
  return cause && Is(cause, target);
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (Error& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const Error& e : kept) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return Error(
      std::make_shared<const Error::Impl>(Error::Impl{std::move(text), nullptr, std::move(kept)}));
}

}  // namespace platform

#include "platform/http/running_request.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace platform::http {

void RunningRequest::Begin(int fd, std::int64_t since) {
  fd_.store(fd, std::memory_order_relaxed);
  since_.store(since, std::memory_order_release);  // publishes fd_
}

void RunningRequest::SetCancel(CancelFunc* cancel) {
  std::lock_guard lock(mu_);
  cancel_ = cancel;
}

void RunningRequest::End() {
  // Once this returns, no other thread looks at the socket or the context: the connection may
  // close the one and end the other.
  std::lock_guard lock(mu_);
  since_.store(0, std::memory_order_relaxed);
  cancel_ = nullptr;
}

void RunningRequest::CheckPeer(std::int64_t cutoff) {
  std::int64_t since = since_.load(std::memory_order_acquire);
  if (since == 0 || since > cutoff) return;
  std::lock_guard lock(mu_);
  if (cancel_ == nullptr) return;
  char c;
  ssize_t n = ::recv(fd_.load(std::memory_order_relaxed), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  if (gone) (*cancel_)();
}

void RunningRequest::Abort() {
  std::lock_guard lock(mu_);
  if (since_.load(std::memory_order_acquire) == 0) return;
  if (cancel_ != nullptr) (*cancel_)();
  ::shutdown(fd_.load(std::memory_order_relaxed), SHUT_RDWR);
}

}  // namespace platform::http

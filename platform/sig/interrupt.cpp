#include "platform/sig/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform::sig {
namespace {

int wake_fds[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fds[1], &b, 1);
  errno = saved;
}

}  // namespace

std::pair<Context, std::function<void()>> NotifyInterrupt(const Context& parent) {
  static std::once_flag pipe_once;
  std::call_once(pipe_once, [] {
    if (::pipe2(wake_fds, O_CLOEXEC) != 0) wake_fds[0] = wake_fds[1] = -1;
  });
  auto [ctx, cancel] = WithCancel(parent);

  // The handler only writes to the pipe; a detached watcher turns that into the cancel.
  // SA_RESETHAND restores the default action at the first delivery, so a second interrupt ends
  // the process even before the watcher has run.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  std::thread([cancel = cancel, fd = wake_fds[0]] {
    char b;
    for (;;) {
      ssize_t n = ::read(fd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    cancel();
  }).detach();

  auto released = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> release = [released, cancel = cancel] {
    if (released->exchange(true)) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    cancel();
  };
  return {ctx, release};
}

}  // namespace platform::sig

// What another thread may do to the handler an I/O thread is running: the server's watchdog
// ends its context when its peer has gone, and a stop that runs out of time ends it. The only
// part of a connection another thread touches.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/context/context.hpp"
#include "platform/sync/spinlock.hpp"

namespace platform::http {

// The handler a worker's thread is running, if any: the only part of a connection another
// thread may touch. While set, the socket stays open (the connection closes it only after
// End).
class RunningRequest {
 public:
  // A handler starts on fd, at since (steady clock, ns).
  void Begin(int fd, std::int64_t since);
  // Its context was made: cancel ends it. REQUIRES: between Begin and End.
  void SetCancel(CancelFunc* cancel);
  // The handler returned.
  void End();
  // Ends the context of a handler running since before cutoff whose peer has closed.
  void CheckPeer(std::int64_t cutoff);
  // Ends the running handler's context and shuts its socket down (a stop out of time).
  void Abort();

 private:
  std::atomic<int> fd_{-1};
  std::atomic<std::int64_t> since_{0};
  SpinLock mu_;
  CancelFunc* cancel_ = nullptr;  // guarded by mu_
};

}  // namespace platform::http

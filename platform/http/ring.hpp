// One io_uring instance for one worker: the other way its connections reach the kernel, where
// a read, a send or a wait is queued rather than made as a system call of its own, and the
// worker's thread enters the kernel once for everything queued and everything finished
// (Enter). Reads take their buffers from a ring of buffers the kernel picks from as bytes
// arrive, so a connection waiting for a request holds none.
//
// Made on any thread; used, from Enable on, only on the worker's thread, except Wake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct io_uring_sqe;

namespace platform::http {

class Ring {
 public:
  // What a finished operation reports: its tag as queued, its result (a count, or -errno) and
  // the buffer a read filled (empty otherwise; valid until Recycle).
  struct Completion {
    std::uint64_t tag;
    int res;
    int buffer;  // the buffer's index, or -1
    std::string_view bytes;
  };

  // Why this machine cannot run the ring as the server needs it (kernel too old, io_uring
  // refused by a seccomp filter or by kernel.io_uring_disabled, locked memory short); empty
  // when it can.
  static std::string Probe();

  // Sets up a ring that waits for Enable on the thread that will use it. Throws
  // std::system_error when the kernel refuses.
  Ring();
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Binds the ring to the calling thread, which alone submits from now on.
  void Enable();

  // Queues a receive into a buffer the kernel picks, a send of one or two pieces, a wait for
  // room to send, and the cancellation of the operation queued with tag. The tag comes back
  // in the completion; tag 0 is the ring's own. The bytes to send must stay until it
  // completes.
  void Recv(int fd, std::uint64_t tag);
  void Send(int fd, const void* msg_or_data, std::size_t len, bool gathered, int flags,
            std::uint64_t tag);
  void PollOut(int fd, std::uint64_t tag);
  void Cancel(std::uint64_t tag);

  // Submits what is queued and waits until something completes, Wake is called, or timeout
  // passes: one entry into the kernel.
  void Enter(std::chrono::nanoseconds timeout);
  // Calls done for each completion Enter gathered (done may queue more, for the next Enter).
  template <typename Done>
  void Drain(Done&& done);
  // Gives a read's buffer back to the kernel.
  void Recycle(int buffer);
  // From any thread: ends the wait of Enter, now or when it next begins.
  void Wake();

 private:
  struct State;
  io_uring_sqe* Sqe();
  // The next completion Enter gathered that is not the ring's own; false when none is left.
  bool Next(Completion& c);
  void ArmWake();

  std::unique_ptr<State> s_;
};

template <typename Done>
void Ring::Drain(Done&& done) {
  Completion c;
  while (Next(c)) done(c);
}

}  // namespace platform::http

#include "platform/http/ring.hpp"

#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::http {

namespace {

// Completions are posted and gathered only when the worker enters the ring, by the one thread
// that submits: no interrupt of the thread for each finished operation.
constexpr unsigned kSetupFlags =
    IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
constexpr unsigned kEntries = 1024;
// Room for the completions of many waiting connections at once; the kernel keeps the overflow
// itself when it fills.
constexpr unsigned kCompletions = 4096;
// The buffers reads land in: a request usually fits the first. They go back to the ring as
// soon as their bytes are copied out, so few are taken at a time (a read that finds none
// taken is asked again); the kernel takes them in turn, so each one's page is soon resident.
constexpr unsigned kBuffers = 64;
constexpr unsigned kBufferSize = 4096;
constexpr int kBufferGroup = 0;
constexpr std::uint64_t kIgnoreTag = 0;
constexpr std::uint64_t kWakeTag = 1;

std::system_error Refused(int err, const char* what) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace

struct Ring::State {
  io_uring ring{};
  bool ring_made = false;
  io_uring_buf_ring* bufs = nullptr;  // the ring of buffers, then the buffers themselves
  char* data = nullptr;
  std::size_t mapped = 0;
  int wake_fd = -1;
  std::uint64_t wake_count = 0;  // where the wake read lands
  unsigned ready = 0;            // completions seen by SubmitAndWait, still to hand out
};

std::string Ring::Probe() {
  try {
    Ring ring;
    ring.Enable();
    return {};
  } catch (const std::system_error& e) {
    return e.what();
  }
}

Ring::Ring() : s_(std::make_unique<State>()) {
  io_uring_params p{};
  p.flags = kSetupFlags | IORING_SETUP_CQSIZE;
  p.cq_entries = kCompletions;
  if (int err = io_uring_queue_init_params(kEntries, &s_->ring, &p); err < 0) {
    throw Refused(-err, "io_uring_setup");
  }
  s_->ring_made = true;
  // The buffer ring's entries and the buffers in one mapping, resident from the start: a fixed
  // cost of the worker, not one that grows with its first connections.
  const std::size_t ring_bytes = kBuffers * sizeof(io_uring_buf);
  s_->mapped = ring_bytes + std::size_t{kBuffers} * kBufferSize;
  void* m = ::mmap(nullptr, s_->mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (m == MAP_FAILED) throw Refused(errno, "mmap");
  s_->bufs = static_cast<io_uring_buf_ring*>(m);
  s_->data = static_cast<char*>(m) + ring_bytes;
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(m);
  reg.ring_entries = kBuffers;
  reg.bgid = kBufferGroup;
  if (int err = io_uring_register_buf_ring(&s_->ring, &reg, 0); err < 0) {
    throw Refused(-err, "io_uring_register_buf_ring");
  }
  io_uring_buf_ring_init(s_->bufs);
  for (unsigned i = 0; i < kBuffers; ++i) {
    io_uring_buf_ring_add(s_->bufs, s_->data + std::size_t{i} * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(kBuffers),
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(s_->bufs, kBuffers);
  s_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_->wake_fd < 0) throw Refused(errno, "eventfd");
}

Ring::~Ring() {
  if (s_->ring_made) io_uring_queue_exit(&s_->ring);
  if (s_->bufs != nullptr) ::munmap(s_->bufs, s_->mapped);
  if (s_->wake_fd >= 0) ::close(s_->wake_fd);
}

void Ring::Enable() {
  // Debian's liburing 2.3 declares io_uring_enable_rings but does not export it.
  if (::syscall(__NR_io_uring_register, s_->ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr,
                0) < 0) {
    throw Refused(errno, "io_uring_register");
  }
  // Entered by its index in the thread's table of rings rather than looked up as a file.
  io_uring_register_ring_fd(&s_->ring);
  ArmWake();
}

io_uring_sqe* Ring::Sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&s_->ring);
  while (sqe == nullptr) {
    // Full: hand the kernel what is queued (the completions wait for the next Enter).
    io_uring_submit(&s_->ring);
    sqe = io_uring_get_sqe(&s_->ring);
  }
  return sqe;
}

void Ring::ArmWake() {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_read(sqe, s_->wake_fd, &s_->wake_count, sizeof s_->wake_count, 0);
  io_uring_sqe_set_data64(sqe, kWakeTag);
}

void Ring::Recv(int fd, std::uint64_t tag) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_recv(sqe, fd, nullptr, kBufferSize, 0);
  // A read is queued when nothing is at hand (after an answer, or parked): the kernel waits
  // for bytes first rather than trying a read that finds none.
  sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, tag);
}

void Ring::Send(int fd, const void* msg_or_data, std::size_t len, bool gathered, int flags,
                std::uint64_t tag) {
  io_uring_sqe* sqe = Sqe();
  if (gathered) {
    io_uring_prep_sendmsg(sqe, fd, static_cast<const msghdr*>(msg_or_data),
                          static_cast<unsigned>(flags));
  } else {
    io_uring_prep_send(sqe, fd, msg_or_data, len, flags);
  }
  io_uring_sqe_set_data64(sqe, tag);
}

void Ring::PollOut(int fd, std::uint64_t tag) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_poll_add(sqe, fd, POLLOUT);
  io_uring_sqe_set_data64(sqe, tag);
}

void Ring::Cancel(std::uint64_t tag) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_cancel64(sqe, tag, 0);
  io_uring_sqe_set_data64(sqe, kIgnoreTag);
}

void Ring::Enter(std::chrono::nanoseconds timeout) {
  __kernel_timespec ts{};
  ts.tv_sec = static_cast<long long>(timeout.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long long>(timeout.count() % 1'000'000'000);
  io_uring_cqe* cqe = nullptr;
  // One entry into the kernel: what is queued goes, and the wait ends at the first completion.
  int err = io_uring_submit_and_wait_timeout(&s_->ring, &cqe, 1, &ts, nullptr);
  if (err < 0 && err != -ETIME && err != -EINTR && err != -EBUSY) {
    throw Refused(-err, "io_uring_enter");
  }
  s_->ready = io_uring_cq_ready(&s_->ring);
}

bool Ring::Next(Completion& c) {
  for (;;) {
    if (s_->ready == 0) return false;
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&s_->ring, &cqe) != 0 || cqe == nullptr) {
      s_->ready = 0;
      return false;
    }
    --s_->ready;
    c.tag = io_uring_cqe_get_data64(cqe);
    c.res = cqe->res;
    c.buffer = -1;
    c.bytes = {};
    if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
      c.buffer = static_cast<int>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
      if (c.res > 0) {
        c.bytes = std::string_view(s_->data + static_cast<std::size_t>(c.buffer) * kBufferSize,
                                   static_cast<std::size_t>(c.res));
      }
    }
    io_uring_cqe_seen(&s_->ring, cqe);
    if (c.tag == kWakeTag) {
      ArmWake();
      continue;
    }
    if (c.tag == kIgnoreTag) {
      if (c.buffer >= 0) Recycle(c.buffer);
      continue;
    }
    return true;
  }
}

void Ring::Recycle(int buffer) {
  io_uring_buf_ring_add(s_->bufs, s_->data + static_cast<std::size_t>(buffer) * kBufferSize,
                        kBufferSize, static_cast<unsigned short>(buffer),
                        io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(s_->bufs, 1);
}

void Ring::Wake() {
  std::uint64_t one = 1;
  // A full counter still wakes; nothing else can go wrong that a retry would mend.
  [[maybe_unused]] ssize_t n = ::write(s_->wake_fd, &one, sizeof one);
}

}  // namespace platform::http

// The server's own limits on time and memory, with their defaults, and the observers it tells
// of the answers it writes. Plain values: no I/O here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform::http {

// How long each waiting state of a connection may last. The defaults are far beyond what a
// browser on a slow link needs (a 30 s pause is several round trips on the slowest mobile
// link), and short enough that stalled peers cannot hold the server's memory for long.
struct Deadlines {
  // A connection that waits for its next request this long closes. Longer than browsers and
  // proxies keep an idle connection, so that they close it first and the close never meets a
  // new request on its way; short enough that peers gone without a word do not keep their
  // descriptors for hours. (When descriptors run short the longest waiting go sooner.)
  std::chrono::milliseconds idle{600'000};
  // A connection in steady use that has waited this long for its next request gives its
  // buffers back and parks.
  std::chrono::milliseconds park_after{1000};
  // A request's head must be whole this long after its first byte (408 otherwise).
  std::chrono::milliseconds head{30'000};
  // A body on its way may pause this long between bytes (408 otherwise).
  std::chrono::milliseconds body_gap{30'000};
  // An answer the peer does not read: the longest pause in its progress before closing.
  std::chrono::milliseconds send_gap{60'000};
  // After an error answer: how long the peer's further bytes are read and dropped, so that it
  // sees the answer rather than a reset.
  std::chrono::milliseconds linger{500};
};

// One answer as the server wrote it. The texts point into the connection's request and are
// valid only during the call that reports them.
struct AnswerRecord {
  std::string_view method;       // as the request line gave it; empty when none was read whole
  std::string_view target;       // the request-target as sent; empty when none was read whole
  std::string_view peer;         // "ip:port" of the peer; empty when the socket could not tell
  int status = 0;                // 0: the handler threw and nothing was answered
  std::uint64_t body_bytes = 0;  // body bytes of the answer (for a HEAD, none)
  // When the read that brought the head's first byte returned, and when the answer was handed
  // to the socket (the rest of a large one may still be on its way).
  std::chrono::steady_clock::time_point received{}, answered{};
  bool own = false;  // written by the server itself (an error, a limit, a time-out)
};

// Told of answers on the I/O thread that wrote each, just after it was written: it must be
// quick, must not block and must not throw. Called from every I/O thread at once.
class AnswerObserver {
 public:
  virtual ~AnswerObserver() = default;
  virtual void Observe(const AnswerRecord& a) noexcept = 0;
};

// How the connections reach the kernel. Both serve the same; bench/uring/README.md has what
// each costs.
enum class IoPath : std::uint8_t {
  kSetting,  // as the EV_HTTP_IO variable says: "epoll" (also when unset) or "io_uring"
  kEpoll,    // readiness through epoll, and a system call for each read and send
  kUring,    // io_uring where the kernel allows it (epoll otherwise, and the log says why)
};

struct ServerOptions {
  Deadlines deadlines;
  IoPath io = IoPath::kSetting;
  // Request bytes that all connections together may hold in memory: heads and bodies in
  // flight, a body counted at its announced length as soon as its head is whole. A request
  // that would pass it is answered 503 (a request holding under 64 KiB always passes). Twelve
  // of the largest bodies at once.
  std::size_t request_budget = std::size_t{128} << 20;
  // Past this many open connections the ones waiting longest on their peer are closed to make
  // room for new ones. 0: the soft limit on descriptors less a reserve for files and the
  // listener.
  std::size_t max_connections = 0;
  // Told of each answer the server writes itself (400, 408, 413, 417, 431, 501, 503, 505),
  // which no handler sees, so that the request metrics count them too. Null: none.
  std::shared_ptr<AnswerObserver> own_answers;
  // Told of every answer, the handlers' and the server's own (after own_answers): a
  // per-request log. Null: none, at the cost of one test per answer.
  std::shared_ptr<AnswerObserver> every_answer;
};

}  // namespace platform::http

// The server's own limits on time and memory, with their defaults. Plain values: no I/O here.
#pragma once

#include <chrono>
#include <cstddef>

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

struct ServerOptions {
  Deadlines deadlines;
  // Request bytes that all connections together may hold in memory: heads and bodies in
  // flight, a body counted at its announced length as soon as its head is whole. A request
  // that would pass it is answered 503 (a request holding under 64 KiB always passes). Twelve
  // of the largest bodies at once.
  std::size_t request_budget = std::size_t{128} << 20;
  // Past this many open connections the ones waiting longest on their peer are closed to make
  // room for new ones. 0: the soft limit on descriptors less a reserve for files and the
  // listener.
  std::size_t max_connections = 0;
};

}  // namespace platform::http

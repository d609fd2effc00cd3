// What a connection holds only while it reads a request or answers one. Private to the
// connection's sources.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/http/conn.hpp"
#include "platform/http/worker.hpp"

namespace platform::http {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// What resumes a connection's coroutine waiting for the ring, held as itself: the type-erased
// handler allocates for every wait, and its assignment recurses in Boost 1.81.
using RingHandler = boost::asio::detail::as_tuple_handler<boost::asio::detail::awaitable_handler<
    boost::asio::any_io_executor, std::tuple<boost::system::error_code, std::size_t>>>;
// Past this, giving a connection's buffers back is worth giving memory back to the system.
inline constexpr std::size_t kLargeRoom = 1 << 20;

inline std::int64_t NanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Connection::Busy final : Request::ContextMaker {
  Busy(Worker& w) : worker(w) {
    if (w.ring() == nullptr) sock.emplace(w.io());
  }
  // The running request's context, made when its handler first asks for it; registered
  // with the worker so that the server can end it.
  platform::Context MakeContext() override;

  std::optional<Socket> sock;  // registered with the reactor; none with the ring
  Worker& worker;
  Request req;
  RequestParser parser{req};  // parses into req
  std::string pending;        // bytes received and not yet parsed
  char inbuf[256];            // small reads land here first
  ResponseRoom room;          // an answer still to send, with its buffers
  platform::Context ctx;      // the running request's, once made
  bool ctx_made = false;
  CancelFunc cancel;  // ends it
  // With the ring: the coroutine waiting for the completion of an operation, and a gathered
  // send's pieces.
  std::optional<RingHandler> ring_wait;
  iovec iov[2]{};
  msghdr msg{};
};

}  // namespace platform::http

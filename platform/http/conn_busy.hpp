// What a connection holds only while it reads a request or answers one. Private to the
// connection's sources.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http/conn.hpp"
#include "platform/http/worker.hpp"

namespace platform::http {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Past this, giving a connection's buffers back is worth giving memory back to the system.
inline constexpr std::size_t kLargeRoom = 1 << 20;

inline std::int64_t NanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Connection::Busy final : Request::ContextMaker {
  Busy(Worker& w) : sock(w.io()), worker(w) {}
  // The running request's context, made when its handler first asks for it; registered
  // with the worker so that the server can end it.
  platform::Context MakeContext() override;

  Socket sock;  // registered with the reactor
  Worker& worker;
  Request req;
  RequestParser parser{req};  // parses into req
  std::string pending;        // bytes received and not yet parsed
  char inbuf[256];            // small reads land here first
  ResponseRoom room;          // an answer still to send, with its buffers
  platform::Context ctx;      // the running request's, once made
  bool ctx_made = false;
  CancelFunc cancel;  // ends it
};

}  // namespace platform::http

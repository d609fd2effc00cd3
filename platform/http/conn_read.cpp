// Reading and parsing a request, and the waits on the peer that go with it.
#include <sys/socket.h>

#include "platform/http/conn.hpp"
#include "platform/http/conn_busy.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Once the connection's small buffer (256 bytes, enough for most requests) fills, what else
// has arrived is taken in pieces of this size.
constexpr std::size_t kReadChunk = 64 << 10;

}  // namespace

asio::awaitable<ConnEvent> Connection::AwaitBytes(std::size_t& got) {
  // A read into the connection's own small buffer rather than a readiness wait: the reactor
  // keeps the socket's registration as it is, where every wait would renew it with an
  // epoll_ctl call.
  in_wait_ = true;
  auto [ec, n] = co_await ReadSome();
  in_wait_ = false;
  bool told = std::exchange(has_told_, false);
  got = n;
  // Bytes that came make an event told meanwhile stale: the next tick tells it again if it
  // still applies.
  if (!ec) co_return ConnEvent::kBytes;
  if (ec == asio::error::eof) co_return ConnEvent::kEnd;
  if (ec == asio::error::operation_aborted && told) co_return told_;
  co_return ConnEvent::kReset;
}

asio::awaitable<Connection::ReadResult> Connection::ReadSome() {
  if (Ring* ring = worker_.ring()) {
    RingRecv(*ring);
    return RingWait();
  }
  return busy_->sock->async_read_some(asio::buffer(busy_->inbuf), kUseTuple);
}

void Connection::ParseAtHand(std::string_view fresh) {
  Busy& b = *busy_;
  std::string_view data = fresh.empty() ? std::string_view(b.pending) : fresh;
  if (data.empty()) return;
  std::size_t used = 0;
  for (;;) {
    std::size_t n = b.parser.Put(data.substr(used));
    used += n;
    if (n == 0 || b.parser.Done() || b.parser.ErrorStatus() != 0 || used == data.size()) break;
  }
  if (fresh.empty()) {
    b.pending.erase(0, used);
  } else {
    b.pending.assign(fresh.substr(used));
  }
}

void Connection::TakeBytes(std::size_t got, std::string_view& fresh) {
  Busy& b = *busy_;
  if (b.pending.empty() && !b.parser.Started()) b.req.received = std::chrono::steady_clock::now();
  if (got < sizeof b.inbuf && b.pending.empty()) {
    fresh = std::string_view(b.inbuf, got);  // parsed where it landed, not copied first
    return;
  }
  b.pending.append(b.inbuf, got);
  if (got < sizeof b.inbuf) return;

  // The small buffer is full: take the rest of what has arrived in a larger piece, straight
  // into pending. Nothing more, or the end, or an error: the next read reports the last two.
  const std::size_t had = b.pending.size();
  b.pending.resize_and_overwrite(had + kReadChunk, [&](char* p, std::size_t) {
    ssize_t n = ::recv(fd_, p + had, kReadChunk, MSG_DONTWAIT);
    return had + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
}

asio::awaitable<bool> Connection::OnHead() {
  if (!Account()) {
    co_await AnswerError(503);
    co_return false;
  }
  if (busy_->req.expect_continue) co_return co_await Send("HTTP/1.1 100 Continue\r\n\r\n");
  co_return true;
}

Connection::Parsed Connection::ParseNext(std::string_view& fresh, int& status) {
  Busy& b = *busy_;
  if (!fresh.empty() || !b.pending.empty()) {
    Apply(ConnEvent::kBytes);
    ParseAtHand(std::exchange(fresh, {}));
    if (b.parser.ErrorStatus() == 0 && !Account()) {
      status = 503;
      return Parsed::kRefuse;
    }
  }
  if (int error = b.parser.ErrorStatus(); error != 0) {
    status = error;
    return Parsed::kRefuse;
  }
  if (b.parser.Done()) {
    Apply(ConnEvent::kRequestDone);
    return Parsed::kRequest;
  }
  if (state_ == ConnState::kHead && b.parser.HeaderDone()) {
    Apply(ConnEvent::kHeadDone);
    return Parsed::kHead;
  }
  return Parsed::kWait;
}

Connection::Read Connection::AfterRead(error_code ec, std::size_t got, std::string_view& fresh) {
  in_wait_ = false;
  // Bytes that came make an event told meanwhile stale: the next tick tells it again if it
  // still applies.
  bool told = std::exchange(has_told_, false);
  if (!ec) {
    if (state_ == ConnState::kBody) Progress();
    if (worker_.ring()) {
      fresh = std::string_view(busy_->inbuf, got);  // the ring's read placed them already
    } else {
      TakeBytes(got, fresh);
    }
    return Read::kMore;
  }
  ConnEvent event = ec == asio::error::eof                         ? ConnEvent::kEnd
                    : ec == asio::error::operation_aborted && told ? told_
                                                                   : ConnEvent::kReset;
  if (event == ConnEvent::kEnd && (state_ == ConnState::kHead || state_ == ConnState::kBody)) {
    // A request cut off by the end is answered.
    busy_->parser.PutEof();
    if (busy_->parser.ErrorStatus() != 0) return Read::kMore;
  }
  ConnState was = state_;
  switch (Apply(event)) {
    case ConnEffect::kNone:
      return Read::kMore;  // a stop while a body comes: it is served
    case ConnEffect::kRelease:
      return Read::kRelease;
    case ConnEffect::kTimeout:
      if (was == ConnState::kHead || was == ConnState::kBody) SendTimeout();
      return Read::kLinger;
    default:
      return Read::kClose;
  }
}

asio::awaitable<void> Connection::Linger() {
  // Half-close, then read and drop what the peer still sends until it closes or the linger
  // deadline passes, so that closing does not reset the connection before the peer has read
  // the answer.
  ::shutdown(fd_, SHUT_WR);
  while (state_ == ConnState::kLingering) {
    std::size_t got = 0;
    ConnEvent event = co_await AwaitBytes(got);
    if (event != ConnEvent::kBytes) Apply(event);
  }
}

}  // namespace platform::http

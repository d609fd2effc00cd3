// The connection's side of the worker's ring: the completions of its reads, sends and waits
// for room, and sending through it.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/http/conn.hpp"
#include "platform/http/conn_busy.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code ErrorOf(int res) {
  if (res >= 0) return {};
  if (res == -ECANCELED) return asio::error::operation_aborted;
  return {-res, asio::error::get_system_category()};
}

}  // namespace

std::shared_ptr<Connection> Connection::TakeParked() {
  if (busy_) busy_->ring_wait.reset();
  return std::move(parked_self_);
}

void Connection::RingDone(const Ring::Completion& c) {
  auto* conn = reinterpret_cast<Connection*>(c.tag & ~kRingOpBits);
  conn->OnRing(static_cast<RingOp>(c.tag & kRingOpBits), c);
}

void Connection::RingRecv(Ring& ring) {
  ring.Recv(fd_, Tag(kRingRecv));
  ++ring_ops_;
}

asio::awaitable<Connection::ReadResult> Connection::RingWait() {
  return asio::async_initiate<decltype(kUseTuple), void(error_code, std::size_t)>(
      [this](RingHandler handler) { busy_->ring_wait.emplace(std::move(handler)); }, kUseTuple);
}

std::size_t Connection::PlaceBytes(std::string_view bytes) {
  Busy& b = *busy_;
  if (b.pending.empty() && !b.parser.Started()) b.req.received = std::chrono::steady_clock::now();
  if (b.pending.empty() && bytes.size() < sizeof b.inbuf) {
    // Where a read of the other way lands, to be parsed in place.
    std::memcpy(b.inbuf, bytes.data(), bytes.size());
    return bytes.size();
  }
  b.pending.append(bytes);
  return 0;
}

void Connection::OnRing(RingOp op, const Ring::Completion& c) {
  Ring& ring = *worker_.ring();
  --ring_ops_;
  if (op == kRingRecv && c.res == -ENOBUFS && state_ != ConnState::kClosed && !has_told_) {
    // Every buffer was taken at once: ask again, once the others have given theirs back.
    RingRecv(ring);
    return;
  }
  if (state_ == ConnState::kClosed && !busy_) {
    // The end of what was cancelled as it closed.
    if (c.buffer >= 0) ring.Recycle(c.buffer);
    if (ring_ops_ == 0) worker_.Unhold(this);  // may be the last reference
    return;
  }
  if (!busy_) {
    // A parked connection's wait: bytes wake it with them; the end or an error closes it.
    std::shared_ptr<Connection> self = std::move(parked_self_);
    if (c.res <= 0 || !self || Apply(ConnEvent::kReadable) != ConnEffect::kRead) {
      if (c.buffer >= 0) ring.Recycle(c.buffer);
      Close();
      return;
    }
    Relist(false);
    TakeBuffers();  // with the ring it makes only memory
    std::size_t first = PlaceBytes(c.bytes);
    ring.Recycle(c.buffer);
    Spawn(std::move(self), first);
    return;
  }
  // The coroutine's wait.
  std::size_t got = 0;
  error_code ec = ErrorOf(c.res);
  if (op == kRingRecv) {
    if (c.res > 0) got = PlaceBytes(c.bytes);
    if (c.res == 0) ec = asio::error::eof;
    if (c.buffer >= 0) ring.Recycle(c.buffer);
  } else if (c.res > 0) {
    got = static_cast<std::size_t>(c.res);
  }
  if (!busy_->ring_wait) return;  // nobody waits for it (cannot happen: one wait at a time)
  RingHandler wait = std::move(*busy_->ring_wait);
  busy_->ring_wait.reset();
  wait(ec, got);  // resumes the coroutine: the connection may be gone after this
}

asio::awaitable<bool> Connection::RingSend(std::string_view head, std::string_view body,
                                           int flags) {
  Ring& ring = *worker_.ring();
  flags |= MSG_NOSIGNAL;
  while (!head.empty() || !body.empty()) {
    Busy& b = *busy_;
    if (head.empty() || body.empty()) {
      std::string_view one = head.empty() ? body : head;
      ring.Send(fd_, one.data(), one.size(), false, flags, Tag(kRingOut));
    } else {
      b.iov[0] = {const_cast<char*>(head.data()), head.size()};
      b.iov[1] = {const_cast<char*>(body.data()), body.size()};
      b.msg = {};
      b.msg.msg_iov = b.iov;
      b.msg.msg_iovlen = 2;
      ring.Send(fd_, &b.msg, 0, true, flags, Tag(kRingOut));
    }
    ++ring_ops_;
    in_wait_ = true;
    auto [ec, sent] = co_await RingWait();
    in_wait_ = false;
    // Bytes that went make an event told meanwhile stale, as for a read.
    bool told = std::exchange(has_told_, false);
    if (ec == asio::error::operation_aborted && told) {
      if (Apply(told_) != ConnEffect::kNone) co_return false;
      continue;
    }
    if (ec || sent == 0) {
      Apply(ConnEvent::kReset);
      co_return false;
    }
    std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
    Progress();
  }
  co_return true;
}

}  // namespace platform::http

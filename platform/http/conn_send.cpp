// Answering a request: the handler, and sending what it made.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <exception>
#include <tuple>

#include "platform/http/conn.hpp"
#include "platform/http/conn_busy.hpp"
#include "platform/http/static_body.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string PeerAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return out + ":" + std::to_string(ep.port());
}

// Streamed answer bytes go straight to the socket as far as it takes them.
class SocketOutput final : public Output {
 public:
  explicit SocketOutput(int fd) : fd_(fd) {}
  std::ptrdiff_t TrySend(std::string_view data) override {
    for (;;) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

 private:
  const int fd_;
};

}  // namespace

Context Connection::Busy::MakeContext() {
  if (!ctx_made) {
    // Rooted at the background context: no parent to register with, so no lock shared
    // between threads. The server ends the contexts of requests still running through their
    // workers.
    auto [c, end] = WithCancel(Context::Background());
    ctx = std::move(c);
    cancel = std::move(end);
    ctx_made = true;
    worker.running().SetCancel(&cancel);
  }
  return ctx;
}

int Connection::SendSome(std::string_view& head, std::string_view& body, int flags) {
  flags |= MSG_NOSIGNAL | MSG_DONTWAIT;
  while (!head.empty() || !body.empty()) {
    ssize_t n;
    if (head.empty() || body.empty()) {
      std::string_view one = head.empty() ? body : head;
      n = ::send(fd_, one.data(), one.size(), flags);
    } else {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      n = ::sendmsg(fd_, &msg, flags);
    }
    if (n < 0) return errno;
    auto sent = static_cast<std::size_t>(n);
    std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return 0;
}

asio::awaitable<bool> Connection::AwaitRoom(int err) {
  if (err == EINTR) co_return true;
  if (err != EAGAIN && err != EWOULDBLOCK) {
    Apply(ConnEvent::kReset);
    co_return false;
  }
  Apply(ConnEvent::kWouldBlock);
  in_wait_ = true;
  error_code ec;
  if (Ring* ring = worker_.ring()) {
    ring->PollOut(fd_, Tag(kRingOut));
    ++ring_ops_;
    std::tie(ec, std::ignore) = co_await RingWait();
  } else {
    std::tie(ec) = co_await busy_->sock->async_wait(Socket::wait_write, kUseTuple);
  }
  in_wait_ = false;
  bool told = std::exchange(has_told_, false);
  if (ec == asio::error::operation_aborted && told) {
    co_return Apply(told_) == ConnEffect::kNone;
  }
  if (ec) {
    Apply(ConnEvent::kReset);
    co_return false;
  }
  Progress();
  co_return true;
}

asio::awaitable<bool> Connection::Send(std::string_view head, std::string_view body, int flags) {
  if (worker_.ring()) co_return co_await RingSend(head, body, flags);
  while (int err = SendSome(head, body, flags)) {
    if (!co_await AwaitRoom(err)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::SendFile(std::string_view head, int file, off_t offset,
                                           std::size_t len) {
  // MSG_MORE holds the head back until the body's first pages join it.
  if (!co_await Send(head, {}, MSG_MORE)) co_return false;
  while (len > 0) {
    ssize_t n = ::sendfile(fd_, file, &offset, len);
    if (n < 0) {
      if (!co_await AwaitRoom(errno)) co_return false;
      continue;
    }
    if (n == 0) co_return false;
    len -= static_cast<std::size_t>(n);
  }
  co_return true;
}

asio::awaitable<void> Connection::AnswerError(int status) {
  Apply(ConnEvent::kMalformed);
  Account();  // a body refused is no longer counted
  std::string& out = busy_->room.head;
  // The method is known once the request line was read; an answer to HEAD has no body.
  out = OwnAnswer(status, busy_->req.method == "HEAD");
  bool sent = co_await Send(out);
  Report(status, OwnAnswerBodyBytes(out), true);
  if (sent) co_await Linger();
}

void Connection::SendTimeout() {
  std::string head = OwnAnswer(408, busy_->req.method == "HEAD"), body;
  std::string_view h = head, b = body;
  SendSome(h, b);  // what the socket takes; the connection closes anyway
  Report(408, OwnAnswerBodyBytes(head), true);
}

const std::string& Connection::Peer() {
  std::string& addr = busy_->req.remote_addr;
  if (addr.empty()) {
    tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(fd_, peer.data(), &len) == 0) {
      peer.resize(len);
      addr = PeerAddress(peer);
    }
  }
  return addr;
}

void Connection::Report(int status, std::uint64_t body_bytes, bool own) {
  AnswerObserver* mine = own ? shared_.own_answers.get() : nullptr;
  AnswerObserver* every = shared_.every_answer.get();
  if (mine == nullptr && every == nullptr) return;
  const Request& r = busy_->req;
  AnswerRecord a;
  a.method = r.method;
  a.target = r.request_uri;
  a.peer = Peer();
  a.status = status;
  a.body_bytes = body_bytes;
  a.received = r.received;
  a.answered = std::chrono::steady_clock::now();
  a.own = own;
  if (mine != nullptr) mine->Observe(a);
  if (every != nullptr) every->Observe(a);
}

bool Connection::CallHandler(ResponseWriter& w, Request& r) {
  RunningRequest& running = worker_.running();
  running.Begin(fd_, NanosOf(r.started));
  bool ok = true;
  try {
    shared_.handler->ServeHTTP(w, r);
  } catch (const std::exception& e) {
    log::Println("http: panic serving " + r.remote_addr + ": " + e.what());
    ok = false;
  } catch (...) {
    log::Println("http: panic serving " + r.remote_addr + ": unknown exception");
    ok = false;
  }
  running.End();
  Busy& b = *busy_;
  if (b.ctx_made) {
    b.cancel();
    b.ctx = Context();
    b.ctx_made = false;
  }
  r.SetContext(Context::Background());
  return ok;
}

void Connection::KeepUnsent(Response& w, ResponseRoom& room, Unsent& unsent) {
  // The rest waits with the connection while the thread serves others: the buffers move (a
  // short string's bytes move with it, so the views are taken again from the ends).
  Busy& b = *busy_;
  std::swap(room, b.room);
  unsent.head = std::string_view(b.room.head).substr(b.room.head.size() - unsent.head.size());
  if (!w.BodyIsStatic()) {
    unsent.body = std::string_view(b.room.body).substr(b.room.body.size() - unsent.body.size());
  }
}

bool Connection::Answer(Unsent& unsent) {
  Busy& b = *busy_;
  Request& r = b.req;  // as the parser left it
  Peer();
  r.SetContextMaker(&b);
  r.started = std::chrono::steady_clock::now();

  SocketOutput out(fd_);
  ResponseRoom& room = worker_.Room();
  Response w(room, out, r, &shared_.shutting);
  bool threw = !CallHandler(w, r);
  bool close = threw;
  if (!close) {
    close = w.Finish();
    std::string_view body = w.Body();
    MemoryFiles::Slice file;
    if (w.BodyIsStatic() && body.size() >= kFileBackedMin) file = StaticFiles().Find(body);
    // Both views point into the room or process-lifetime bytes, not into w.
    unsent.head = w.Head();
    unsent.body = body;
    if (file.fd >= 0) {
      unsent.file = file.fd;
      unsent.offset = file.offset;
    } else if (worker_.ring()) {
      unsent.ring = true;  // queued in the ring with the other connections' answers
    } else {
      unsent.err = SendSome(unsent.head, unsent.body);
    }
    if (unsent.Any()) KeepUnsent(w, room, unsent);
  }
  // While the request is still at hand; one test when nobody observes.
  if (shared_.every_answer) {
    // What the handler wrote, less what an answer to HEAD leaves out.
    Report(threw ? 0 : w.Sent()->status, r.method == "HEAD" ? 0 : w.Sent()->body_bytes, false);
  }
  TrimRoom(room);
  // Emptied for the next request (the answer no longer looks at it); a large one's room goes.
  if (r.body.capacity() >= kLargeRoom) {
    shared_.released_large.store(true, std::memory_order_relaxed);
  }
  b.parser.Reset();
  Account();
  return close;
}

asio::awaitable<bool> Connection::SendUnsent(Unsent u) {
  if (u.file >= 0) co_return co_await SendFile(u.head, u.file, u.offset, u.body.size());
  if (u.ring) {
    // Until the completion comes the answer is on its way, with the deadline of a send.
    Apply(ConnEvent::kWouldBlock);
    co_return co_await RingSend(u.head, u.body, 0);
  }
  // No co_await in an operand of && or ||: GCC 12 evaluates the right one even when the left
  // decides.
  bool ok = co_await AwaitRoom(u.err);
  if (ok) ok = co_await Send(u.head, u.body);
  co_return ok;
}

void Connection::TrimRoom(ResponseRoom& room) {
  if (room.body.capacity() >= kLargeRoom) {
    shared_.released_large.store(true, std::memory_order_relaxed);
  }
  room.Trim();
}

}  // namespace platform::http

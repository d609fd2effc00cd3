#include "platform/http/conn.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "platform/http/date.hpp"
#include "platform/http/static_body.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 << 10;
// How long a connection closed after an error keeps reading, so the peer sees the answer
// instead of a reset.
constexpr auto kLingerOnError = std::chrono::milliseconds(500);
// Past this, giving a connection's buffers back is worth giving memory back to the system.
constexpr std::size_t kLargeRoom = 1 << 20;
// A request that follows the answer before it within this time marks a connection in steady
// use (a client or proxy reusing it): it then keeps its buffers and coroutine between
// requests, until it has waited long enough for Park. Others give them up after each answer.
// The 404 path of bench/http/run.sh shows what that saves.
constexpr std::int64_t kPromptReuseNanos = 100'000'000;

std::int64_t NanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string PeerAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return out + ":" + std::to_string(ep.port());
}

// The read buffer of the calling I/O thread. Coroutines must not touch a thread_local
// directly: they may resume on another thread with the first thread's address still in hand.
[[gnu::noinline]] std::vector<char>& ReadScratch() {
  thread_local std::vector<char> scratch(kReadChunk);
  return scratch;
}

}  // namespace

// Streamed answer bytes go straight to the socket as far as it takes them.
class Connection::SocketOutput final : public Output {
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

ConnectionList::Iterator& ConnectionList::Iterator::operator++() {
  c_ = c_->next_;
  return *this;
}

void ConnectionList::Insert(Connection* c) {
  c->next_ = head_;
  if (head_) head_->prev_ = c;
  head_ = c;
  ++size_;
}

void ConnectionList::Erase(Connection* c) {
  (c->prev_ ? c->prev_->next_ : head_) = c->next_;
  if (c->next_) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
  --size_;
}

ParkingLot::ParkingLot(asio::io_context& io) : io_(io), set_(io) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  set_.assign(fd);
  Wait();
}

void ParkingLot::Close() {
  error_code ec;
  set_.close(ec);
}

bool ParkingLot::Add(Connection* c, int fd, bool again) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = c;
  return ::epoll_ctl(set_.native_handle(), again ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ParkingLot::Wait() {
  set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;  // the context is going away
    // A batch at a time: the woken connections run before the next batch is taken (the
    // renewed wait reports the rest).
    epoll_event ready[32];
    int n = ::epoll_wait(set_.native_handle(), ready, 32, 0);
    for (int i = 0; i < n; ++i) static_cast<Connection*>(ready[i].data.ptr)->Wake();
    Wait();
  });
}

Connection::Connection(Connections& hub, ParkingLot& lot, int fd, int family)
    : hub_(hub), lot_(lot), fd_(fd), v6_(family == AF_INET6) {
  std::lock_guard lock(hub_.mu);
  hub_.live.Insert(this);
}

Connection::~Connection() {
  // Off the list first: the server's calls through it must never reach a descriptor number
  // that a new connection may already have.
  {
    std::lock_guard lock(hub_.mu);
    hub_.live.Erase(this);
    if (hub_.live.empty()) hub_.cv.notify_all();
  }
  if (!busy_ && !fd_closed_) ::close(fd_);  // else its socket closes it
}

void Connection::CloseIfIdle() {
  std::lock_guard lock(mu_);
  if (idle_ && !fd_closed_) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::CloseNow() {
  std::lock_guard lock(mu_);
  if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
  if (cancel_) (*cancel_)();
}

bool Connection::Idle() {
  std::lock_guard lock(mu_);
  return idle_ && !fd_closed_ && !evicted_;
}

bool Connection::Evict() {
  std::lock_guard lock(mu_);
  if (!idle_ || fd_closed_ || evicted_) return false;
  evicted_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  return true;
}

bool Connection::ClosedByServer() {
  std::lock_guard lock(mu_);
  return evicted_ || hub_.shutting.load();
}

void Connection::CancelRequest() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
}

void Connection::CheckPeer(std::int64_t cutoff) {
  std::int64_t since = handler_since_.load(std::memory_order_relaxed);
  if (since == 0 || since > cutoff) return;
  std::lock_guard lock(mu_);
  if (fd_closed_ || !cancel_) return;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  if (gone) (*cancel_)();
}

bool Connection::SetIdle(bool idle, bool ready) {
  std::lock_guard lock(mu_);
  idle_ = idle;
  ready_ = idle && ready;
  // A Park that came after the last wait had already ended is stale.
  if (idle) parking_ = false;
  return !(idle && hub_.shutting.load());
}

void Connection::Park(std::int64_t cutoff) {
  if (WaitingSince() > cutoff) return;
  {
    std::lock_guard lock(mu_);
    if (!ready_ || parking_ || fd_closed_) return;
    parking_ = true;
  }
  std::shared_ptr<Connection> self = weak_from_this().lock();
  if (!self) return;  // on its way out
  // The socket belongs to the connection's thread. There the connection is either still in
  // its waiting read, which the cancel ends, or already serving, which it must not disturb.
  asio::post(lot_.io(), [self] {
    bool waiting;
    {
      std::lock_guard lock(self->mu_);
      waiting = self->ready_ && self->parking_;
    }
    if (waiting) {
      error_code ec;
      self->busy_->sock.cancel(ec);
    }
  });
}

bool Connection::TakeParkRequest() {
  std::lock_guard lock(mu_);
  return std::exchange(parking_, false);
}

void Connection::CloseSocket() {
  std::lock_guard lock(mu_);
  if (fd_closed_) return;
  fd_closed_ = true;
  if (busy_) {
    error_code ec;
    busy_->sock.close(ec);
    busy_.reset();
  } else {
    ::close(fd_);
  }
}

asio::awaitable<bool> Connection::AwaitRoom(int err) {
  if (err == EINTR) co_return true;
  if (err != EAGAIN && err != EWOULDBLOCK) co_return false;
  auto [ec] = co_await busy_->sock.async_wait(Socket::wait_write, kUseTuple);
  co_return !ec;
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

asio::awaitable<bool> Connection::Send(std::string_view head, std::string_view body, int flags) {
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

Connection::Next Connection::TakeRead(error_code ec, std::size_t got, bool idle,
                                      std::string_view& fresh) {
  Busy& b = *busy_;
  if (ec == asio::error::operation_aborted && TakeParkRequest()) return Next::kPark;
  if (ec == asio::error::eof) {
    if (ClosedByServer()) return Next::kClose;
    b.parser.PutEof();
    // A request cut off by the end is answered.
    return b.parser.ErrorStatus() != 0 ? Next::kMore : Next::kClose;
  }
  if (ec) return Next::kClose;
  if (idle) SetIdle(false);
  if (b.pending.empty() && !b.parser.Started()) b.req.received = std::chrono::steady_clock::now();
  if (got < sizeof b.inbuf && b.pending.empty()) {
    fresh = std::string_view(b.inbuf, got);  // parsed where it landed, not copied first
    return Next::kMore;
  }
  b.pending.append(b.inbuf, got);
  if (got < sizeof b.inbuf) return Next::kMore;

  // The small buffer is full: take the rest of what has arrived in larger pieces.
  std::vector<char>& scratch = ReadScratch();
  ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
  if (n > 0) b.pending.append(scratch.data(), static_cast<std::size_t>(n));
  // Nothing more, or the end, or an error: the next read reports the last two.
  return Next::kMore;
}

asio::awaitable<void> Connection::AnswerMalformed(int status) {
  std::string body = std::to_string(status) + " ";
  body.append(StatusText(status));
  std::string& head = busy_->room.head;
  head = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  head.append("Date: ").append(DateNow()).append("\r\n");
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  co_await Send(head, body);
}

asio::awaitable<void> Connection::Linger() {
  // Half-close, then read and drop what the peer still sends for a short while, so that
  // closing does not reset the connection before the peer has read the answer.
  ::shutdown(fd_, SHUT_WR);
  asio::steady_timer timer(lot_.io());
  auto deadline = std::chrono::steady_clock::now() + kLingerOnError;
  char drop[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd_, drop, sizeof drop, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) continue;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) continue;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kUseTuple);
  }
}

bool Connection::Answer(Unsent& unsent) {
  Busy& b = *busy_;
  Request& r = b.req;  // as the parser left it
  std::string_view proto = r.proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  if (r.proto != proto) r.proto.assign(proto);
  if (r.remote_addr.empty()) {
    error_code ec;
    tcp::endpoint peer = b.sock.remote_endpoint(ec);
    if (!ec) r.remote_addr = PeerAddress(peer);
  }
  r.SetContextMaker(&b);
  r.started = std::chrono::steady_clock::now();
  handler_since_.store(NanosOf(r.started), std::memory_order_relaxed);

  SocketOutput out(fd_);
  ResponseRoom& room = lot_.Room();
  Response w(room, out, r, &hub_.shutting);
  bool handler_failed = false;
  try {
    hub_.handler->ServeHTTP(w, r);
  } catch (const std::exception& e) {
    log::Println("http: panic serving " + r.remote_addr + ": " + e.what());
    handler_failed = true;
  } catch (...) {
    log::Println("http: panic serving " + r.remote_addr + ": unknown exception");
    handler_failed = true;
  }
  handler_since_.store(0, std::memory_order_relaxed);
  if (b.ctx_made) {
    {
      std::lock_guard lock(mu_);
      b.cancel();
      cancel_ = nullptr;
    }
    b.ctx = Context();
    b.ctx_made = false;
  }
  r.SetContext(Context::Background());

  bool close = handler_failed;
  if (!handler_failed) {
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
    } else {
      unsent.err = SendSome(unsent.head, unsent.body);
    }
    if (unsent.Any()) {
      // The rest waits with the connection while the thread serves others: the buffers move
      // (a short string's bytes move with it, so the views are taken again from the ends).
      std::swap(room, b.room);
      unsent.head = std::string_view(b.room.head).substr(b.room.head.size() - unsent.head.size());
      if (!w.BodyIsStatic()) {
        unsent.body = std::string_view(b.room.body).substr(b.room.body.size() - unsent.body.size());
      }
    }
  }
  TrimRoom(room);
  // Emptied for the next request (the answer no longer looks at it); a large one's room goes.
  if (r.body.capacity() >= kLargeRoom) hub_.released_large.store(true, std::memory_order_relaxed);
  b.parser.Reset();
  return close;
}

asio::awaitable<bool> Connection::SendUnsent(Unsent u) {
  if (u.file >= 0) co_return co_await SendFile(u.head, u.file, u.offset, u.body.size());
  co_return co_await AwaitRoom(u.err) && co_await Send(u.head, u.body);
}

void Connection::EndAnswer() { TrimRoom(busy_->room); }

void Connection::TrimRoom(ResponseRoom& room) {
  if (room.body.capacity() >= kLargeRoom)
    hub_.released_large.store(true, std::memory_order_relaxed);
  room.Trim();
}

Context Connection::Busy::MakeContext() {
  if (!ctx_made) {
    // Rooted at the background context: no parent to register with, so no lock shared
    // between threads. The server ends the contexts of requests still running through their
    // connections.
    auto [c, end] = WithCancel(Context::Background());
    ctx = std::move(c);
    cancel = std::move(end);
    ctx_made = true;
    std::lock_guard lock(conn.mu_);
    conn.cancel_ = &cancel;
  }
  return ctx;
}

std::size_t Connection::Busy::Held() {
  return pending.capacity() + req.body.capacity() + room.body.capacity();
}

void Connection::NoteLargeRoom() {
  if (busy_ && busy_->Held() >= kLargeRoom) {
    hub_.released_large.store(true, std::memory_order_relaxed);
  }
}

void Connection::Release() {
  if (!busy_) return;
  NoteLargeRoom();
  error_code ec;
  busy_->sock.release(ec);  // out of the reactor; the descriptor stays open
  busy_.reset();
}

void Connection::Start() { WaitForRequest(); }

void Connection::WaitForRequest() {
  waiting_since_.store(NanosOf(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  if (!SetIdle(true) || !lot_.Add(this, fd_, in_lot_)) {
    CloseSocket();
    return;
  }
  in_lot_ = true;
  parked_self_ = shared_from_this();
}

void Connection::Wake() {
  std::shared_ptr<Connection> self = std::move(parked_self_);
  if (!self) return;
  asio::co_spawn(lot_.io(), Serve(), [self](std::exception_ptr e, bool wait_again) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Println(std::string("http: connection error: ") + ex.what());
      }
      self->CloseSocket();
      return;
    }
    if (wait_again) self->WaitForRequest();
  });
}

asio::awaitable<bool> Connection::Serve() {
  bool keep =
      answered_ && NanosOf(std::chrono::steady_clock::now()) - WaitingSince() < kPromptReuseNanos;
  // Made here rather than on waking, so that connections woken together do not all hold
  // their state at once.
  busy_ = std::make_unique<Busy>(lot_.io(), *this);
  error_code ec;
  busy_->sock.assign(v6_ ? tcp::v6() : tcp::v4(), fd_, ec);
  if (ec) {
    log::Println("http: connection error: " + ec.message());
    busy_.reset();
    CloseSocket();
    co_return false;
  }
  Busy& b = *busy_;
  for (;;) {
    // Read a request. Its waits are this coroutine's own: a coroutine of its own for each
    // request would cost a tenth of what the server spends on a small one
    // (bench/http/instructions.sh).
    Next next = Next::kMore;
    bool sent_continue = false;
    std::string_view fresh;
    while (next == Next::kMore) {
      ParseAtHand(std::exchange(fresh, {}));
      if (int status = b.parser.ErrorStatus(); status != 0) {
        co_await AnswerMalformed(status);
        next = Next::kLinger;
        break;
      }
      if (b.parser.HeaderDone() && b.req.expect_continue && !sent_continue) {
        sent_continue = true;
        if (!co_await Send("HTTP/1.1 100 Continue\r\n\r\n")) {
          next = Next::kClose;
          break;
        }
      }
      if (b.parser.Done()) {
        next = Next::kRequest;
        break;
      }
      // Wait for more bytes. Until a whole head has come the connection counts as idle: a
      // stop closes it rather than wait for a client that may never finish.
      bool idle = !b.parser.HeaderDone();
      bool ready = b.pending.empty() && !b.parser.Started();
      if (idle && !SetIdle(true, ready)) {
        next = Next::kClose;
        break;
      }
      // A read into the connection's own small buffer rather than a readiness wait: the
      // reactor keeps the socket's registration as it is, where every wait would renew it
      // with an epoll_ctl call.
      auto [ec, got] = co_await b.sock.async_read_some(asio::buffer(b.inbuf), kUseTuple);
      next = TakeRead(ec, got, idle, fresh);
    }
    if (next == Next::kPark) {
      Release();
      co_return true;
    }
    if (next == Next::kLinger) co_await Linger();
    if (next != Next::kRequest) break;
    Unsent unsent;
    bool close = Answer(unsent);
    if (unsent.Any() && !co_await SendUnsent(unsent)) close = true;
    EndAnswer();
    answered_ = true;
    if (close || hub_.shutting.load()) {
      ::shutdown(fd_, SHUT_WR);
      break;
    }
    if (b.pending.empty() && !keep) {
      Release();
      co_return true;  // nothing pipelined behind: wait with the least held
    }
    waiting_since_.store(NanosOf(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  }
  NoteLargeRoom();
  CloseSocket();
  co_return false;
}

}  // namespace platform::http

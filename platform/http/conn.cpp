#include "platform/http/conn.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "platform/http/conn_busy.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A request that follows the answer before it within this time marks a connection in steady
// use (a client or proxy reusing it): it then keeps its buffers and coroutine between
// requests, until it has waited long enough to park. Others give them up after each answer.
// The 404 path of bench/http/run.sh shows what that saves.
constexpr std::int64_t kPromptReuseNanos = 100'000'000;
// A request holding no more than this passes the server's budget as long as the total stays
// within a quarter more: large bodies that fill the budget leave small requests served, and no
// set of stalled small heads holds more than the budget and that quarter.
constexpr std::int64_t kSmallRequestBytes = 64 << 10;

std::int64_t SteadyNanos() { return NanosOf(std::chrono::steady_clock::now()); }

// The transition table, looked up rather than worked out for each of the few transitions of
// every request (bench/http/instructions.sh).
using StepTable = std::array<std::array<ConnStep, kConnEvents>, kConnStates>;
const StepTable kSteps = [] {
  StepTable t{};
  for (int s = 0; s < kConnStates; ++s) {
    for (int e = 0; e < kConnEvents; ++e) {
      t[s][e] = NextStep(static_cast<ConnState>(s), static_cast<ConnEvent>(e));
    }
  }
  return t;
}();

}  // namespace

Connection::Connection(Worker& worker, int fd, int family)
    : worker_(worker), shared_(worker.shared()), fd_(fd), v6_(family == AF_INET6) {
  std::lock_guard lock(shared_.mu);
  ++shared_.live;
}

Connection::~Connection() {
  // Only at a server's teardown can a connection go while it is still open or listed: its
  // worker's thread has ended then, and the worker itself may be gone (it unlists its
  // connections as it goes), so only the server's shared state is touched here.
  if (listed_) worker_.List(parked_).Erase(this);
  if (accounted_ != 0) shared_.request_bytes.fetch_sub(accounted_, std::memory_order_relaxed);
  if (busy_ && busy_->sock) {
    error_code ec;
    busy_->sock->close(ec);
  } else if (fd_open_) {
    ::close(fd_);
  }
  std::lock_guard lock(shared_.mu);
  if (--shared_.live == 0) shared_.cv.notify_all();
}

ConnEffect Connection::Apply(ConnEvent event) {
  ConnStep step = kSteps[static_cast<int>(state_)][static_cast<int>(event)];
  if (step.next != state_) {
    state_ = step.next;
    since_ = worker_.Now();
  }
  return step.effect;
}

void Connection::Progress() { since_ = worker_.Now(); }

void Connection::Relist(bool parked) {
  if (listed_ && parked_ == parked) return;
  if (listed_) worker_.List(parked_).Erase(this);
  worker_.List(parked).PushBack(this);
  listed_ = true;
  parked_ = parked;
}

void Connection::Start() {
  born_ = worker_.Now();
  waiting_since_ns_ = SteadyNanos();
  Park();
}

void Connection::Park() {
  // A stop closes a connection once it has answered (a new one waits for its request).
  if ((answered_ && shared_.shutting.load()) || !Listen()) {
    Close();
    return;
  }
  state_ = ConnState::kParked;
  since_ = worker_.Now();
  Relist(true);
  parked_self_ = shared_from_this();
}

bool Connection::Listen() {
  if (Ring* ring = worker_.ring()) {
    RingRecv(*ring);
    return true;
  }
  if (!worker_.lot().Add(this, fd_, in_lot_)) return false;
  in_lot_ = true;
  return true;
}

void Connection::Wake() {
  std::shared_ptr<Connection> self = std::move(parked_self_);
  if (!self || Apply(ConnEvent::kReadable) != ConnEffect::kRead) return;
  Relist(false);
  Spawn(std::move(self), 0);
}

void Connection::Spawn(std::shared_ptr<Connection> self, std::size_t first) {
  asio::co_spawn(worker_.io(), Serve(first), [self](std::exception_ptr e, bool park) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Println(std::string("http: connection error: ") + ex.what());
      }
      self->Close();
      return;
    }
    if (park) self->Park();
  });
}

void Connection::Tell(ConnEvent event) {
  if (!Listening()) return;
  if (parked_self_) {
    // In the lot, no coroutine runs: the connection acts at once. (A coroutine that has just
    // moved to kParked and not yet left holds no parked_self_: it parks when it ends.)
    if (Apply(event) == ConnEffect::kClose) {
      std::shared_ptr<Connection> self = std::move(parked_self_);
      Close();
    }
    return;
  }
  // Otherwise only a coroutine waiting on the peer can act on it; the wait ends, and the
  // coroutine looks at the event. One running elsewhere gets it at the next tick, if it still
  // applies.
  if (NextStep(state_, event).effect == ConnEffect::kNone) return;
  told_ = event;
  has_told_ = true;
  CancelWait();
}

void Connection::CancelWait() {
  if (Ring* ring = worker_.ring()) {
    ring->Cancel(Tag(kRingRecv));
    ring->Cancel(Tag(kRingOut));
    return;
  }
  error_code ec;
  busy_->sock->cancel(ec);
}

bool Connection::TakeBuffers() {
  busy_ = std::make_unique<Busy>(worker_);
  if (!busy_->sock) return true;
  error_code ec;
  busy_->sock->assign(v6_ ? tcp::v6() : tcp::v4(), fd_, ec);
  if (!ec) return true;
  log::Println("http: connection error: " + ec.message());
  busy_.reset();
  Close();
  return false;
}

bool Connection::Account() {
  std::int64_t held = 0;
  if (busy_) {
    const Busy& b = *busy_;
    std::uint64_t body = b.req.body.capacity();
    // A body is counted at its announced length once its head is whole.
    if (state_ == ConnState::kBody) body = std::max(body, b.parser.Declared());
    // Unparsed bytes by what they are: a body passes through on its way into req.body. The
    // fields of a head still to finish are held too; a whole request's are not counted, so
    // one that arrives whole, as most do, costs the shared count nothing.
    std::size_t head = b.parser.Done() ? 0 : b.parser.HeadBytes();
    held = static_cast<std::int64_t>(b.pending.size() + head + body);
  }
  std::int64_t delta = held - accounted_;
  if (delta == 0) return true;
  accounted_ = held;
  std::int64_t total = shared_.request_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  auto budget = static_cast<std::int64_t>(shared_.request_budget);
  return total <= (held <= kSmallRequestBytes ? budget + budget / 4 : budget);
}

void Connection::Release() {
  if (!busy_) return;
  if (busy_->pending.capacity() + busy_->req.body.capacity() + busy_->room.body.capacity() >=
      kLargeRoom) {
    shared_.released_large.store(true, std::memory_order_relaxed);
  }
  if (busy_->sock) {
    error_code ec;
    busy_->sock->release(ec);  // out of the reactor; the descriptor stays open
  }
  busy_.reset();
  Account();
}

void Connection::Close() {
  state_ = ConnState::kClosed;
  if (listed_) {
    worker_.List(parked_).Erase(this);
    listed_ = false;
  }
  if (!fd_open_) return;
  fd_open_ = false;
  if (busy_) Release();
  if (in_lot_) worker_.lot().Remove(fd_);
  if (ring_ops_ > 0) {
    // The ring holds the socket until its operations end: they are cancelled, and the
    // connection stays until their completions have come.
    CancelWait();
    worker_.Hold(shared_from_this());
  }
  ::close(fd_);
}

bool Connection::AfterAnswer(bool sent, bool close) {
  if (sent) {
    Apply(state_ == ConnState::kSending ? ConnEvent::kSent : ConnEvent::kHandlerDone);
  } else {
    close = true;
  }
  TrimRoom(busy_->room);
  answered_ = true;
  return close || state_ == ConnState::kClosed || shared_.shutting.load();
}

asio::awaitable<bool> Connection::Serve(std::size_t first) {
  bool keep = answered_ && SteadyNanos() - waiting_since_ns_ < kPromptReuseNanos;
  // Made here rather than on waking, so that connections woken together do not all hold
  // their state at once. (A ring's read has brought the first bytes along: made then.)
  if (!busy_ && !TakeBuffers()) co_return false;
  for (;;) {
    // Read a request. Its waits are this coroutine's own: a coroutine of its own for each
    // request or each read would cost a tenth of what the server spends on a small one
    // (bench/http/instructions.sh).
    Read read = Read::kMore;
    std::string_view fresh(busy_->inbuf, std::exchange(first, 0));
    while (read == Read::kMore) {
      int status = 0;
      Parsed parsed = ParseNext(fresh, status);
      if (parsed == Parsed::kRequest) break;
      if (parsed == Parsed::kRefuse) {
        co_await AnswerError(status);
        read = Read::kClose;
        break;
      }
      if (parsed == Parsed::kHead && !(co_await OnHead())) {
        read = Read::kClose;
        break;
      }
      // A read into the connection's own small buffer rather than a readiness wait: the
      // reactor keeps the socket's registration as it is, where every wait would renew it
      // with an epoll_ctl call.
      in_wait_ = true;
      auto [ec, got] = co_await ReadSome();
      read = AfterRead(ec, got, fresh);
    }
    if (read == Read::kRelease) {
      Release();
      co_return true;
    }
    if (read == Read::kLinger) co_await Linger();
    if (read != Read::kMore) break;
    Unsent unsent;
    bool close = Answer(unsent);
    bool sent = true;
    if (unsent.Any()) sent = co_await SendUnsent(unsent);
    if (AfterAnswer(sent, close)) {
      ::shutdown(fd_, SHUT_WR);
      break;
    }
    waiting_since_ns_ = SteadyNanos();
    if (busy_->pending.empty() && !keep) {
      // Nothing pipelined behind: wait with the least held.
      Apply(ConnEvent::kPark);
      Release();
      co_return true;
    }
  }
  Close();
  co_return false;
}

}  // namespace platform::http

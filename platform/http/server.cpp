#include "platform/http/server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/conn.hpp"
#include "platform/http/cpus.hpp"
#include "platform/http/listen.hpp"
#include "platform/http/ring.hpp"
#include "platform/http/worker.hpp"
#include "platform/log/log.hpp"
#include "platform/setting/setting.hpp"
#include "platform/sync/signal.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How many waiting connections one failed accept closes.
constexpr std::size_t kReclaimBatch = 8;

// The connection bound for a soft descriptor limit: an eighth of it (16 to 1024) is kept for
// files, the listener and the rest of the process.
std::size_t ConnectionBound(std::size_t soft_limit) {
  std::size_t reserve = std::clamp<std::size_t>(soft_limit / 8, 16, 1024);
  return soft_limit > reserve * 2 ? soft_limit - reserve : soft_limit / 2 + 1;
}

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Allocations of this size and more are mapped on their own and unmapped when freed. glibc
// otherwise raises the threshold each time such a block is freed, after which large request
// bodies come from the threads' arenas and stay there (tens of MB after a few 9 MB uploads);
// fixing it keeps memory after large bodies going back to the system. Above the 1 MiB bound
// on a head, so that a large head's strings come from the arenas and are reused rather than
// mapped and faulted in afresh for each request: a 900 KB Accept on /metrics costs 2.3-2.7x
// a plain request's CPU against 4.7-4.9x at 512 KiB (bench/wire/README.md).
constexpr int kMmapThreshold = 2 << 20;

void TuneMalloc() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); });
}

// Whether the connections are to go through io_uring, as options ask.
bool WantsRing(IoPath io) {
  if (io != IoPath::kSetting) return io == IoPath::kUring;
  std::string v = setting::Text({"EV_HTTP_IO"});
  if (v.empty() || v == "epoll") return false;
  if (v == "io_uring") return true;
  setting::WarnInvalid("EV_HTTP_IO", v, "epoll or io_uring");
  return false;
}

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  });
}

struct Server::Impl {
  Impl(std::string a, HandlerPtr h, const ServerOptions& options)
      : addr(std::move(a)),
        shared(std::move(h), options),
        options_max_connections(options.max_connections),
        threads_n(UsableCpus()),
        io(1),
        accept_strand(asio::make_strand(io)) {
    for (unsigned i = 0; i < threads_n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    if (WantsRing(options.io)) {
      ring_refused = Ring::Probe();
      if (ring_refused.empty()) {
        try {
          MakeWorkers(true);
          ring = true;
        } catch (const std::system_error& e) {
          ring_refused = e.what();
        }
      }
    }
    if (!ring) MakeWorkers(false);
  }

  void MakeWorkers(bool with_ring) {
    workers.clear();
    for (auto& c : contexts) workers.push_back(std::make_unique<Worker>(shared, *c, with_ring));
  }

  asio::awaitable<void> AcceptLoop();
  // Takes the next connection waiting on the listener: its descriptor, or -1 with ec set on an
  // error and clear when none waits.
  int Accept(sockaddr_storage& peer, error_code& ec);
  // Has the workers close about n of the connections that wait longest on their peer (idle
  // keep-alive ones, and those stalled in a head or a body).
  void Shed(std::size_t n);
  // Logs an accept error at most once a second, with the number of those left out.
  void LogAcceptError(const error_code& ec, std::size_t shed, std::chrono::milliseconds delay);
  asio::awaitable<void> Watchdog();

  const std::string addr;
  ServerShared shared;
  const std::size_t options_max_connections;
  const unsigned threads_n;

  Signal closed;  // fires when the shut-down begins

  std::mutex mu;
  bool listening = false;  // guarded by mu
  bool running = false;    // I/O threads started; guarded by mu
  bool stopped = false;    // a Shutdown completed; guarded by mu
  int port = 0;            // guarded by mu
  std::vector<std::thread> threads;

  // The listener and the watchdog have a thread of their own, so that busy handlers never
  // hold up accepting or shutting down.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // used on accept_strand once serving

  // One context and thread per usable CPU; each connection stays on one of them, so its work never
  // changes threads. Destroying them destroys the suspended connection coroutines, which
  // still count themselves off in shared above.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> worker_work;
  // The owner of each context's connections; declared after the contexts, so gone before
  // them.
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t next_worker = 0;  // used on accept_strand
  // Past this many connections the longest-waiting ones make room for new ones: the soft
  // limit on descriptors less a reserve for files and the listener. Set by Serve.
  std::size_t max_connections = 0;
  std::atomic<std::uint64_t> accepted{0};                   // connections accepted, for Counts
  std::chrono::steady_clock::time_point last_accept_log{};  // used on accept_strand
  std::size_t accept_errors_unlogged = 0;                   // used on accept_strand
  std::size_t shed_until = 0;  // the live count a shedding asked for covers; on accept_strand
  // The connections go through io_uring; when it was asked for and could not be had, why.
  bool ring = false;
  std::string ring_refused;

  bool InAnyIOThread() {
    if (io.get_executor().running_in_this_thread()) return true;
    for (const auto& c : contexts) {
      if (c->get_executor().running_in_this_thread()) return true;
    }
    return false;
  }
  // Lets each worker run out of work once its connections are gone.
  void CloseWorkers() {
    for (auto& w : workers) w->Post([w = w.get()] { w->Close(); });
  }
  void StopAll() {
    work.reset();
    worker_work.clear();
    io.stop();
    for (auto& c : contexts) c->stop();
    for (auto& w : workers) w->Interrupt();
  }
};

void Server::Impl::Shed(std::size_t n) {
  // Each worker sheds its share, longest waiting first.
  std::size_t share = (n + workers.size() - 1) / workers.size();
  for (auto& w : workers) w->Post([w = w.get(), share] { w->Shed(share); });
}

void Server::Impl::LogAcceptError(const error_code& ec, std::size_t shed,
                                  std::chrono::milliseconds delay) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_accept_log < std::chrono::seconds(1)) {
    ++accept_errors_unlogged;
    return;
  }
  std::string line = "http: Accept error: " + ec.message();
  if (shed > 0) line += "; closing " + std::to_string(shed) + " waiting connections";
  line += "; retrying in " + std::to_string(delay.count()) + "ms";
  if (accept_errors_unlogged > 0) {
    line += " (" + std::to_string(accept_errors_unlogged) + " more errors in the last second)";
  }
  log::Println(line);
  last_accept_log = now;
  accept_errors_unlogged = 0;
}

int Server::Impl::Accept(sockaddr_storage& peer, error_code& ec) {
  for (;;) {
    socklen_t len = sizeof peer;
    int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // A peer that gave up while queued, or a signal: take the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK
             ? error_code()
             : error_code(errno, asio::error::get_system_category());
    return -1;
  }
}

// Accepts with accept4 rather than through the reactor: a new connection goes straight to its
// worker's parking lot, never registered until it sends something.
asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto delay = std::chrono::milliseconds(0);
  asio::steady_timer timer(accept_strand);
  {
    error_code ec;
    acceptor->native_non_blocking(true, ec);
  }
  for (;;) {
    sockaddr_storage peer{};
    error_code ec;
    int fd = Accept(peer, ec);
    if (fd < 0 && !ec) {
      auto [wait_ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kUseTuple);
      if (shared.shutting.load() || !acceptor->is_open()) co_return;
      if (wait_ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // A connection accepted just as the stop began is served like any other (the stop waits
    // for it); closing it would reset a client whose request is on its way.
    const bool stopping = shared.shutting.load() || !acceptor->is_open();
    if (stopping && fd < 0) co_return;
    if (ec) {
      // Out of descriptors: the connections waiting longest make room, and the next try
      // comes soon. Any other passing trouble: back off and try again.
      std::size_t shed = 0;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        shed = kReclaimBatch;
        Shed(shed);
      }
      delay = shed > 0             ? std::chrono::milliseconds(5)
              : delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
      LogAcceptError(ec, shed, delay);
      timer.expires_after(delay);
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    accepted.fetch_add(1, std::memory_order_relaxed);
    std::size_t live = shared.Live();
    // Past the bound, room is made for a batch of newcomers at once, so that a flood of them
    // does not look through every connection for each one.
    if (live + 1 > max_connections && live + 1 > shed_until) {
      std::size_t n = std::max({live + 1 - max_connections, kReclaimBatch, max_connections / 256});
      Shed(n);
      // What is asked takes the workers a moment: the live ones above the bound are not asked
      // again meanwhile.
      shed_until = live + n;
    } else if (live + 1 <= max_connections) {
      shed_until = 0;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t i = next_worker;
    next_worker = (next_worker + 1) % workers.size();
    auto conn = std::make_shared<Connection>(*workers[i], fd, peer.ss_family);
    workers[i]->Post([conn] { conn->Start(); });
    if (stopping) co_return;
  }
}

// Handlers run on I/O threads and may block them. Every kWatchInterval this ends the context of
// each handler that has run longer than that and whose peer has gone, at no cost to the quick
// requests. Everything else about the connections their own workers do.
asio::awaitable<void> Server::Impl::Watchdog() {
  constexpr auto kWatchInterval = std::chrono::milliseconds(50);
  asio::steady_timer timer(accept_strand);
  // Once this many connections have gone since the most there were, and their count has
  // held still for a while, their memory is worth handing back.
  constexpr std::size_t kGoneBeforeTrim = 64;
  constexpr auto kQuietBeforeTrim = std::chrono::milliseconds(500);
  using SteadyClock = std::chrono::steady_clock;
  auto last_trim = SteadyClock::time_point{};
  auto quiet_since = SteadyClock::now();
  std::size_t most = 0, last_live = 0;  // connections at once since the last trim; at the last look
  while (!shared.shutting.load() || shared.Live() > 0) {
    timer.expires_after(kWatchInterval);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    // Large request bodies and answers, and many connections gone, leave malloc holding freed
    // memory in the threads' arenas (only the tops of the arenas go back by themselves); hand
    // it back, at most once a second, and after connections went only once their count holds
    // still (a steady churn of them reuses the memory). This thread runs no connection, so
    // none waits for it.
    const auto now = SteadyClock::now();
    const std::size_t live = shared.Live();
    if (live != last_live) quiet_since = now;
    last_live = live;
    most = std::max(most, live);
    const bool gone = most - live >= kGoneBeforeTrim && now - quiet_since >= kQuietBeforeTrim;
    if ((shared.released_large.load(std::memory_order_relaxed) || gone) &&
        now - last_trim >= std::chrono::seconds(1)) {
      shared.released_large.store(false, std::memory_order_relaxed);
      ::malloc_trim(0);
      last_trim = SteadyClock::now();
      most = live;
    }
    std::int64_t cutoff =
        SteadyNanos() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchInterval).count();
    for (auto& w : workers) w->running().CheckPeer(cutoff);
  }
}

Server::Server(std::string addr, HandlerPtr handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler), options)) {}

Server::~Server() {
  Impl& s = *impl_;
  s.shared.shutting.store(true);
  s.closed.Fire();
  {
    std::lock_guard lock(s.mu);
    if (!s.running && s.acceptor) {
      error_code ec;
      s.acceptor->close(ec);
    }
  }
  for (auto& w : s.workers) w->running().Abort();
  s.StopAll();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  // Parked connections keep themselves; with the threads gone, nothing will wake them.
  for (auto& w : s.workers) w->DropParked();
}

Error Server::Listen() {
  RaiseOpenFileLimit();
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.shared.shutting.load()) return ErrServerClosed;
  if (s.listening) return {};
  if (Error err = OpenListener(s.io, s.addr, &s.acceptor)) return err;
  error_code ec;
  s.port = s.acceptor->local_endpoint(ec).port();
  s.listening = true;
  return {};
}

Error Server::Serve() {
  if (Error err = Listen()) return err;
  TuneMalloc();
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shared.shutting.load()) return ErrServerClosed;
    if (!s.running) {
      s.running = true;
      rlimit lim{};
      s.max_connections = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                              ? ConnectionBound(lim.rlim_cur)
                              : SIZE_MAX;
      if (s.options_max_connections != 0) {
        s.max_connections = std::min(s.max_connections, s.options_max_connections);
      }
      s.work.emplace(s.io.get_executor());
      for (auto& c : s.contexts) s.worker_work.emplace_back(c->get_executor());
      asio::co_spawn(s.accept_strand, s.AcceptLoop(), asio::detached);
      asio::co_spawn(s.accept_strand, s.Watchdog(), asio::detached);
      auto run = [](std::function<void()> body) {
        // sendfile has no MSG_NOSIGNAL: a peer gone mid-answer must give EPIPE, not end the
        // process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
          try {
            body();
            return;
          } catch (const std::exception& e) {
            log::Println(std::string("http: I/O thread: ") + e.what());
          }
        }
      };
      s.threads.emplace_back(run, [&io = s.io] { io.run(); });
      for (auto& w : s.workers) s.threads.emplace_back(run, [w = w.get()] { w->Run(); });
    }
  }
  s.closed.Wait();
  return ErrServerClosed;
}

Error Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  bool running;
  {
    std::lock_guard lock(s.mu);
    s.shared.shutting.store(true);
    running = s.running;
    if (!running && s.acceptor) {
      error_code ec;
      s.acceptor->close(ec);
    }
  }
  s.closed.Fire();
  if (!running) return {};
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return {};  // an earlier Shutdown finished the job
  }

  // Close the listener on its strand, and wait until it is closed.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  asio::post(s.accept_strand, [&s, closed] {
    error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    closed->set_value();
  });

  // Wake the waits below when ctx ends. The callback holds the server's state: ctx may end
  // on another thread just as this returns and the server goes.
  auto wake = [impl = impl_] {
    std::lock_guard lock(impl->shared.mu);
    impl->shared.cv.notify_all();
  };
  SignalCallback unhook(ctx.Done(), wake);

  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (ctx.Err()) return ctx.Err();
  }

  // Close idle connections until none is left; busy ones close after their answer. When ctx
  // ends first, whatever is still open is closed now, and the operator is told.
  std::unique_lock lock(s.shared.mu);
  while (s.shared.live > 0) {
    for (auto& w : s.workers) w->Post([w = w.get()] { w->StopIdle(); });
    if (ctx.Err()) {
      for (auto& w : s.workers) {
        w->running().Abort();
        w->Post([w = w.get()] { w->CloseAll(); });
      }
      log::Println("http: Shutdown: " + ctx.Err().Message() + "; closed " +
                   std::to_string(s.shared.live) + " connections still busy");
      return ctx.Err();
    }
    s.shared.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  lock.unlock();
  {
    std::lock_guard state(s.mu);
    s.stopped = true;
  }
  s.work.reset();
  s.worker_work.clear();
  s.CloseWorkers();
  if (!s.InAnyIOThread()) {
    for (auto& t : s.threads) {
      if (t.joinable()) t.join();
    }
  }
  return {};
}

Server::IoInfo Server::Io() const {
  IoInfo info;
  info.path = impl_->ring ? "io_uring" : "epoll";
  info.refused = impl_->ring_refused;
  return info;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Server::ConnectionCounts Server::Counts() const {
  ConnectionCounts c;
  c.accepted = impl_->accepted.load(std::memory_order_relaxed);
  c.open = static_cast<std::int64_t>(impl_->shared.Live());
  return c;
}

}  // namespace platform::http

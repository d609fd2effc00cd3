#include "platform/http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/parser.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Bodies up to this size are sent in one piece with Content-Length; beyond it the answer is
// streamed while the handler still writes.
constexpr std::size_t kBodyBuffer = 64 << 10;
constexpr std::size_t kReadChunk = 64 << 10;
// How long a connection closed after an error keeps reading, so the peer sees the answer
// instead of a reset.
constexpr auto kLingerOnError = std::chrono::milliseconds(500);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, rebuilt at most once a second per thread.
std::string_view DateNow() {
  thread_local std::time_t last = 0;
  thread_local char buf[32];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {buf, len};
}

std::int64_t NanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t SteadyNanos() { return NanosOf(std::chrono::steady_clock::now()); }

bool BodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

void AppendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void AppendHex(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, end);
}

// Sends all of data on a non-blocking socket, waiting for room as needed. Used only while a
// handler streams a large body, on the handler's own thread. False when the peer is gone or
// stop says so.
bool SendBlocking(int fd, std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stop.load(std::memory_order_relaxed)) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

// Process-lifetime bodies at least this large go out with sendfile from a memory file, so the
// kernel takes their pages instead of copying the bytes for every answer. Below it copying is
// cheaper: on loopback a 16 KB body cost the kernel 4.8-6.5 us per answer copied against
// 5.8-6.8 us by sendfile, a 43 KB one 6.7-8.3 us copied against 5.6-6.3 us by sendfile.
constexpr std::size_t kFileBackedMin = 32 << 10;

// Memory files holding copies of process-lifetime bytes, made on first use and kept until the
// process ends. Bounded, so that many distinct pieces (byte ranges) cannot pile up: past the
// bounds a body is sent from memory as before.
class MemoryFiles {
 public:
  struct Slice {
    int fd = -1;
    off_t offset = 0;
  };

  Slice Find(std::string_view data) {
    // Entries are never removed or changed, so each thread looks in its own copy first and
    // the table's lock (a line of memory both I/O threads would write) is taken only on a miss.
    struct Seen {
      std::vector<Entry> entries;
      bool full = false;
    };
    thread_local Seen seen;
    if (Slice s = Lookup(seen.entries, data); s.fd >= 0 || seen.full) return s;
    {
      std::shared_lock lock(mu_);
      seen.entries = entries_;
      seen.full = full_;
      if (Slice s = Lookup(entries_, data); s.fd >= 0 || full_) return s;
    }
    std::lock_guard lock(mu_);
    if (Slice s = Lookup(entries_, data); s.fd >= 0 || full_) return s;
    if (entries_.size() >= kMaxEntries || bytes_ + data.size() > kMaxBytes) {
      full_ = true;
      return {};
    }
    int fd = AnonymousFile();
    if (fd < 0) {
      full_ = true;
      return {};
    }
    for (std::string_view rest = data; !rest.empty();) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        full_ = true;
        return {};
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    entries_.push_back({data.data(), data.size(), fd});
    bytes_ += data.size();
    return {fd, 0};
  }

 private:
  // A file without a name. Preferably on the temporary directory's file system: its page cache
  // holds a file in a few large pieces, which sendfile hands on a piece at a time, where a
  // memory file is made of single pages (a third more kernel time for a 43 KB body).
  static int AnonymousFile() {
    const char* dir = std::getenv("TMPDIR");
    int fd = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    return ::memfd_create("quorvel-static", MFD_CLOEXEC);
  }

  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxBytes = 256 << 20;
  struct Entry {
    const char* begin;
    std::size_t size;
    int fd;
  };
  // A file of entries whose bytes contain data.
  static Slice Lookup(const std::vector<Entry>& entries, std::string_view data) {
    for (const Entry& e : entries) {
      if (data.data() >= e.begin && data.data() + data.size() <= e.begin + e.size) {
        return {e.fd, static_cast<off_t>(data.data() - e.begin)};
      }
    }
    return {};
  }

  std::shared_mutex mu_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  bool full_ = false;
};

MemoryFiles& StaticFiles() {
  static auto* files = new MemoryFiles;  // used by I/O threads until the process ends
  return *files;
}

std::string PeerAddress(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out.push_back(':');
  AppendNumber(out, ep.port());
  return out;
}

}  // namespace

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  });
}

class Session;

struct Server::Impl {
  Impl(std::string a, HandlerPtr h)
      : addr(std::move(a)),
        handler(std::move(h)),
        threads_n(std::max(1u, std::thread::hardware_concurrency())),
        io(1),
        accept_strand(asio::make_strand(io)) {
    for (unsigned i = 0; i < threads_n; ++i) workers.push_back(std::make_unique<asio::io_context>(1));
  }

  Error Listen();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Watchdog();
  void Register(Session* s);
  bool sessions_empty() {
    std::lock_guard lock(mu);
    return sessions.empty();
  }
  void Unregister(Session* s);

  const std::string addr;
  const HandlerPtr handler;
  const unsigned threads_n;

  std::atomic<bool> shutting{false};
  std::atomic<bool> hard_stop{false};
  Signal closed;  // fires when the shut-down begins

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Session*> sessions;  // guarded by mu
  bool listening = false;                 // guarded by mu
  bool running = false;                   // I/O threads started; guarded by mu
  bool stopped = false;                   // a Shutdown completed; guarded by mu
  int port = 0;                           // guarded by mu
  std::vector<std::thread> threads;

  // The listener and the watchdog have a thread of their own, so that busy handlers never
  // hold up accepting or shutting down.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // used on accept_strand once serving

  // One context and thread per core; each connection stays on one of them, so its work never
  // changes threads. Declared last: destroying them destroys the suspended connection
  // coroutines, whose sessions still unregister themselves above.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> worker_work;
  std::size_t next_worker = 0;  // used on accept_strand

  bool InAnyIOThread() {
    if (io.get_executor().running_in_this_thread()) return true;
    for (const auto& w : workers) {
      if (w->get_executor().running_in_this_thread()) return true;
    }
    return false;
  }
  void StopAll() {
    work.reset();
    worker_work.clear();
    io.stop();
    for (auto& w : workers) w->stop();
  }
};

// ---- one connection ----

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, tcp::socket sock)
      : srv_(srv),
        sock_(std::move(sock)),
        fd_(sock_.native_handle()),
        remote_(PeerAddress(sock_)) {
    srv_->Register(this);
  }
  ~Session() { srv_->Unregister(this); }

  asio::awaitable<void> Run();

  // Called by Shutdown: closes the connection if it waits for a new request.
  void CloseIfIdle() {
    std::lock_guard lock(mu_);
    if (idle_ && !fd_closed_) ::shutdown(fd_, SHUT_RDWR);
  }

  // Called when a stop runs out of time: closes the connection whatever it is doing and ends
  // the context of its request.
  void CloseNow() {
    std::lock_guard lock(mu_);
    if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
    if (cancel_) cancel_();
  }

  // Ends the context of the running request, if any.
  void CancelRequest() {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
  }

  // Called by the watchdog: ends the request's context when its handler has run since before
  // cutoff and the peer has closed the connection meanwhile.
  void CheckPeer(std::int64_t cutoff) {
    std::int64_t since = handler_since_.load(std::memory_order_relaxed);
    if (since == 0 || since > cutoff) return;
    std::lock_guard lock(mu_);
    if (fd_closed_ || !cancel_) return;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (gone) cancel_();
  }

 private:
  class Writer;
  enum class Next { kRequest, kClose, kLinger };

  asio::awaitable<Next> ReadRequest();
  asio::awaitable<bool> Send(std::string_view head, std::string_view body = {}, int flags = 0);
  // After a send failed with err: waits for room when the socket was only full; false when
  // the connection failed.
  asio::awaitable<bool> AwaitRoom(int err);
  // Sends head, then len bytes of file from offset.
  asio::awaitable<bool> SendFile(std::string_view head, int file, off_t offset, std::size_t len);
  asio::awaitable<void> Linger();
  // Marks the connection idle; false when the server is shutting down.
  bool SetIdle(bool idle) {
    std::lock_guard lock(mu_);
    idle_ = idle;
    return !(idle && srv_->shutting.load());
  }
  void CloseSocket() {
    std::lock_guard lock(mu_);
    fd_closed_ = true;
    error_code ec;
    sock_.close(ec);
  }

  Server::Impl* srv_;
  tcp::socket sock_;
  const int fd_;
  RequestParser parser_;
  std::string pending_;  // bytes received and not yet parsed
  char inbuf_[256];      // small reads land here first
  Request req_;
  Header resp_header_;  // the response's header fields, reused
  std::string head_;    // response head, reused
  std::string body_;  // buffered response body, reused

  // When the running handler started (steady clock, ns), 0 outside handlers; read by the
  // server's watchdog, which ends the request's context when the peer has hung up meanwhile.
  std::atomic<std::int64_t> handler_since_{0};

  std::mutex mu_;  // guards idle_, fd_closed_ and cancel_ against Shutdown and the watchdog
  bool idle_ = false;
  bool fd_closed_ = false;
  CancelFunc cancel_;
  const std::string remote_;
};

// The ResponseWriter of one request: buffers the body up to kBodyBuffer and sends it with the
// head after the handler; a larger body is streamed (chunked, or close-delimited for HTTP/1.0).
// A body given whole to WriteStatic is not copied: it is sent from where it lies, at any size.
class Session::Writer final : public ResponseWriter {
 public:
  Writer(Session& s, const Request& r)
      : s_(s),
        header_(s.resp_header_),
        head_request_(r.method == "HEAD"),
        http10_(r.proto_minor == 0),
        close_(r.close) {
    header_.Clear();
  }

  platform::http::Header& Header() override { return wrote_header_ ? discard_ : header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) {
      log::Println("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) {
      log::Println("http: invalid WriteHeader code", code);
      code = 500;
    }
    // Informational answers other than the final one are not relayed.
    if (code >= 100 && code <= 199 && code != 101) return;
    sent_.status = code;
    wrote_header_ = true;
    if (std::string_view cl = header_.Get("Content-Length"); !cl.empty()) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size()) declared_ = n;
    }
  }

  std::size_t Write(std::string_view data) override {
    if (!Accept(data)) return 0;
    if (!static_body_.empty()) {
      // More follows the process-lifetime bytes: from here on the body is buffered.
      s_.body_.assign(head_request_ ? static_body_.substr(0, 512) : static_body_);
      static_body_ = {};
    }
    if (head_request_) {
      // Nothing is sent; keep just enough to sniff the type.
      if (s_.body_.size() < 512) s_.body_.append(data.substr(0, 512 - s_.body_.size()));
      return data.size();
    }
    if (streaming_) {
      if (!SendPiece(data)) return 0;
      return data.size();
    }
    s_.body_.append(data);
    if (s_.body_.size() > kBodyBuffer) {
      streaming_ = true;
      BuildHead(false);
      bool ok = SendBlocking(s_.fd_, s_.head_, s_.srv_->hard_stop) && SendPiece(s_.body_);
      s_.body_.clear();
      if (!ok) return 0;
    }
    return data.size();
  }

  std::size_t WriteStatic(std::string_view data) override {
    if (streaming_ || !static_body_.empty() || !s_.body_.empty()) return Write(data);
    if (!Accept(data)) return 0;
    static_body_ = data;  // sent from where it lies, after the head
    return data.size();
  }

  const Progress* Sent() const override { return &sent_; }

  // The body bytes left to send after the head, once Finish has run.
  std::string_view Body() const { return static_body_.empty() ? s_.body_ : static_body_; }
  bool BodyIsStatic() const { return !static_body_.empty(); }

  // After the handler: the head (when not yet sent) goes to s_.head_ and the rest of the body
  // to Body(); gives whether the connection must close afterwards.
  bool Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (!streaming_) {
      BuildHead(true);
      if (head_request_ || !BodyAllowed(sent_.status)) {
        s_.body_.clear();
        static_body_ = {};
      }
    } else {
      s_.head_.clear();
      s_.body_.clear();
      if (chunked_) s_.body_ = "0\r\n\r\n";
    }
    if (declared_ && sent_.body_bytes < *declared_ && !head_request_ && BodyAllowed(sent_.status)) {
      close_ = true;  // the body fell short of its Content-Length: the framing is broken
    }
    return close_ || failed_;
  }

 private:
  // Builds the status line and header block into s_.head_. complete: the whole body is known.
  void BuildHead(bool complete) {
    std::string& h = s_.head_;
    h.clear();
    h.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
    AppendNumber(h, static_cast<std::uint64_t>(sent_.status));
    h.push_back(' ');
    std::string_view text = StatusText(sent_.status);
    h.append(text.empty() ? "status code" : text);
    h.append("\r\n");

    if (srv_shutting() || header_.Get("Connection") == "close") close_ = true;
    bool has_body = BodyAllowed(sent_.status);
    for (const auto& [k, v] : header_.Fields()) {
      if (k == "Connection" || k == "Transfer-Encoding") continue;
      if (k == "Content-Length" && !has_body) continue;
      h.append(k).append(": ").append(v).append("\r\n");
    }
    if (has_body && !header_.Has("Content-Type") && !Body().empty()) {
      h.append("Content-Type: ").append(DetectContentType(Body())).append("\r\n");
    }
    if (!header_.Has("Date")) h.append("Date: ").append(DateNow()).append("\r\n");

    if (has_body && !declared_) {
      if (complete && (!head_request_ || sent_.body_bytes > 0)) {
        h.append("Content-Length: ");
        AppendNumber(h, sent_.body_bytes);
        h.append("\r\n");
      } else if (!complete && !http10_) {
        chunked_ = true;
        h.append("Transfer-Encoding: chunked\r\n");
      } else if (!complete) {
        close_ = true;  // HTTP/1.0 without a length: the end of the body is the close
      }
    }
    if (close_) {
      if (!http10_) h.append("Connection: close\r\n");
    } else if (http10_) {
      h.append("Connection: keep-alive\r\n");
    }
    h.append("\r\n");
  }

  // Sends the status first if needed and trims data to the declared Content-Length; false
  // when nothing of it may be written.
  bool Accept(std::string_view& data) {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return false;
    if (!BodyAllowed(sent_.status)) return false;
    if (declared_ && sent_.body_bytes + data.size() > *declared_) {
      data = data.substr(0, static_cast<std::size_t>(*declared_ - sent_.body_bytes));
    }
    sent_.body_bytes += data.size();
    return true;
  }

  bool SendPiece(std::string_view data) {
    if (data.empty()) return true;
    bool ok;
    if (chunked_) {
      std::string frame;
      AppendHex(frame, data.size());
      frame.append("\r\n").append(data).append("\r\n");
      ok = SendBlocking(s_.fd_, frame, s_.srv_->hard_stop);
    } else {
      ok = SendBlocking(s_.fd_, data, s_.srv_->hard_stop);
    }
    if (!ok) failed_ = true;
    return ok;
  }

  bool srv_shutting() const { return s_.srv_->shutting.load(std::memory_order_relaxed); }

  Session& s_;
  platform::http::Header& header_;  // the session's, reused
  platform::http::Header discard_;
  bool wrote_header_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  const bool head_request_;
  const bool http10_;
  bool close_;
  std::optional<std::uint64_t> declared_;
  Progress sent_;  // the status once chosen, the body bytes taken
  std::string_view static_body_;  // the whole body, when it came in one WriteStatic call
};

asio::awaitable<bool> Session::AwaitRoom(int err) {
  if (err == EINTR) co_return true;
  if (err != EAGAIN && err != EWOULDBLOCK) co_return false;
  auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kUseTuple);
  co_return !ec;
}

asio::awaitable<bool> Session::Send(std::string_view head, std::string_view body, int flags) {
  while (!head.empty() || !body.empty()) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = head.empty() ? iov + 1 : iov;
    msg.msg_iovlen = head.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (!co_await AwaitRoom(errno)) co_return false;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  co_return true;
}

asio::awaitable<bool> Session::SendFile(std::string_view head, int file, off_t offset,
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

// The read buffer of the calling I/O thread. Coroutines must not touch a thread_local
// directly: they may resume on another thread with the first thread's address still in hand.
[[gnu::noinline]] std::vector<char>& ReadScratch() {
  thread_local std::vector<char> scratch(kReadChunk);
  return scratch;
}

asio::awaitable<Session::Next> Session::ReadRequest() {
  bool sent_continue = false;
  for (;;) {
    // Parse what is at hand.
    if (!pending_.empty()) {
      std::size_t used = 0;
      for (;;) {
        std::size_t n = parser_.Put(std::string_view(pending_).substr(used));
        used += n;
        if (n == 0 || parser_.Done() || parser_.ErrorStatus() != 0 || used == pending_.size()) {
          break;
        }
      }
      pending_.erase(0, used);
    }
    if (int status = parser_.ErrorStatus(); status != 0) {
      std::string body = std::to_string(status) + " ";
      body.append(StatusText(status));
      head_ = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
      head_.append("Date: ").append(DateNow()).append("\r\n");
      head_ += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      co_await Send(head_, body);
      co_return Next::kLinger;
    }
    if (parser_.HeaderDone() && parser_.Request().expect_continue && !sent_continue) {
      sent_continue = true;
      if (!co_await Send("HTTP/1.1 100 Continue\r\n\r\n")) co_return Next::kClose;
    }
    if (parser_.Done()) co_return Next::kRequest;

    // Wait for more bytes. Until a whole head has come the connection counts as idle: a stop
    // closes it rather than wait for a client that may never finish.
    bool idle = !parser_.HeaderDone();
    if (idle && !SetIdle(true)) co_return Next::kClose;
    // A read into the connection's own small buffer rather than a readiness wait: the reactor
    // keeps the socket's registration as it is, where every wait would renew it with an
    // epoll_ctl call.
    auto [ec, got] = co_await sock_.async_read_some(asio::buffer(inbuf_), kUseTuple);
    if (ec == asio::error::eof) {
      if (srv_->shutting.load()) co_return Next::kClose;  // closed by the stop
      parser_.PutEof();
      if (parser_.ErrorStatus() != 0) continue;  // answer the cut-off request
      co_return Next::kClose;
    }
    if (ec) co_return Next::kClose;
    if (idle) SetIdle(false);
    pending_.append(inbuf_, got);
    if (got < sizeof inbuf_) continue;

    // The small buffer is full: take the rest of what has arrived in larger pieces.
    std::vector<char>& scratch = ReadScratch();
    ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n > 0) pending_.append(scratch.data(), static_cast<std::size_t>(n));
    // Nothing more, or the end, or an error: the next read reports the last two.
  }
}

asio::awaitable<void> Session::Linger() {
  // Half-close, then read and drop what the peer still sends for a short while, so that
  // closing does not reset the connection before the peer has read the answer.
  ::shutdown(fd_, SHUT_WR);
  asio::steady_timer timer(sock_.get_executor());
  timer.expires_after(kLingerOnError);
  auto deadline = std::chrono::steady_clock::now() + kLingerOnError;
  char drop[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd_, drop, sizeof drop, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) continue;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) continue;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kUseTuple);
  }
}

asio::awaitable<void> Session::Run() {
  for (;;) {
    Next next = co_await ReadRequest();
    if (next == Next::kLinger) {
      co_await Linger();
      break;
    }
    if (next == Next::kClose) break;

    // Move the parsed request into the reusable Request (swapping keeps both buffers' room).
    ParsedRequest& p = parser_.Request();
    Request& r = req_;
    std::swap(r.method, p.method);
    std::swap(r.request_uri, p.target);
    std::swap(r.url, p.url);
    std::swap(r.header, p.header);
    std::swap(r.host, p.host);
    std::swap(r.body, p.body);
    r.proto_major = p.proto_major;
    r.proto_minor = p.proto_minor;
    r.proto = r.proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
    r.close = p.close;
    if (r.remote_addr.empty()) r.remote_addr = remote_;
    parser_.Reset();

    // Rooted at the background context: no parent to register with, so no lock shared between
    // threads. ~Server ends the contexts of requests still running through their sessions.
    auto [ctx, cancel] = WithCancel(Context::Background());
    r.SetContext(std::move(ctx));
    {
      std::lock_guard lock(mu_);
      cancel_ = std::move(cancel);
    }
    r.started = std::chrono::steady_clock::now();
    handler_since_.store(NanosOf(r.started), std::memory_order_relaxed);

    Writer w(*this, r);
    bool handler_failed = false;
    try {
      srv_->handler->ServeHTTP(w, r);
    } catch (const std::exception& e) {
      log::Println("http: panic serving " + remote_ + ": " + e.what());
      handler_failed = true;
    } catch (...) {
      log::Println("http: panic serving " + remote_ + ": unknown exception");
      handler_failed = true;
    }
    handler_since_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      cancel_();
      cancel_ = nullptr;
    }
    r.SetContext(Context::Background());
    r.header.Clear();
    r.body.clear();

    bool close = handler_failed;
    if (!handler_failed) {
      close = w.Finish();
      std::string_view body = w.Body();
      MemoryFiles::Slice file;
      if (w.BodyIsStatic() && body.size() >= kFileBackedMin) file = StaticFiles().Find(body);
      bool sent = file.fd >= 0 ? co_await SendFile(head_, file.fd, file.offset, body.size())
                               : co_await Send(head_, body);
      if (!sent) close = true;
    }
    body_.clear();
    if (body_.capacity() > kBodyBuffer * 2) std::string().swap(body_);
    if (srv_->shutting.load()) close = true;
    if (close) {
      ::shutdown(fd_, SHUT_WR);
      break;
    }
  }
  CloseSocket();
}

// ---- the server ----

void Server::Impl::Register(Session* s) {
  std::lock_guard lock(mu);
  sessions.insert(s);
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  if (sessions.empty()) cv.notify_all();
}

Error Server::Impl::Listen() {
  auto fail = [this](std::string_view what, const error_code& ec) {
    return Error::New("listen tcp " + addr + ": " + std::string(what) + ": " + ec.message());
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error::New("listen tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string service = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return Error::New("listen tcp: address " + addr + ": too many colons in address");
  }

  // Resolve to one endpoint; no host means every interface (IPv6 and IPv4 together).
  tcp::endpoint ep;
  bool dual_stack = false;
  error_code ec;
  tcp::resolver resolver(io);
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  if (host.empty()) {
    auto results = resolver.resolve(tcp::v6(), "::", service, flags, ec);
    if (ec) return fail("lookup", ec);
    ep = results.begin()->endpoint();
    dual_stack = true;
  } else {
    auto results = resolver.resolve(host, service, flags, ec);
    if (ec || results.empty()) return fail("lookup", ec);
    ep = results.begin()->endpoint();
  }

  tcp::acceptor a(io);
  if (a.open(ep.protocol(), ec); ec) {
    if (!dual_stack) return fail("socket", ec);
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    dual_stack = false;
    if (a.open(ep.protocol(), ec); ec) return fail("socket", ec);
  }
  if (dual_stack) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return fail("bind", ec);
  if (a.listen(tcp::socket::max_listen_connections, ec); ec) return fail("listen", ec);
  port = a.local_endpoint(ec).port();
  acceptor.emplace(std::move(a));
  listening = true;
  return {};
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto delay = std::chrono::milliseconds(0);
  asio::steady_timer timer(accept_strand);
  for (;;) {
    asio::io_context& worker = *workers[next_worker];
    next_worker = (next_worker + 1) % workers.size();
    auto [ec, sock] = co_await acceptor->async_accept(worker, kUseTuple);
    if (shutting.load() || !acceptor->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a similar passing trouble: back off and try again.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      log::Println("http: Accept error: " + ec.message() + "; retrying in " +
                   std::to_string(delay.count()) + "ms");
      timer.expires_after(delay);
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true, ignored);
    auto session = std::make_shared<Session>(this, std::move(sock));
    asio::co_spawn(worker, [session]() { return session->Run(); },
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::Println(std::string("http: connection error: ") + ex.what());
                     }
                   });
  }
}

// Handlers run on I/O threads, so nothing else reads their connection while they run. Every
// kWatchInterval this looks at the handlers that have run longer than that and ends the
// context of those whose peer has gone, at no cost to the quick requests.
asio::awaitable<void> Server::Impl::Watchdog() {
  constexpr auto kWatchInterval = std::chrono::milliseconds(50);
  asio::steady_timer timer(accept_strand);
  while (!shutting.load() || !sessions_empty()) {
    timer.expires_after(kWatchInterval);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    std::int64_t cutoff =
        SteadyNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchInterval).count();
    std::lock_guard lock(mu);
    for (Session* session : sessions) session->CheckPeer(cutoff);
  }
}

Server::Server(std::string addr, HandlerPtr handler)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler))) {}

Server::~Server() {
  Impl& s = *impl_;
  s.shutting.store(true);
  s.hard_stop.store(true);
  s.closed.Fire();
  {
    std::lock_guard lock(s.mu);
    for (Session* session : s.sessions) session->CancelRequest();
    if (!s.running && s.acceptor) {
      error_code ec;
      s.acceptor->close(ec);
    }
  }
  s.StopAll();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
}

Error Server::Listen() {
  RaiseOpenFileLimit();
  std::lock_guard lock(impl_->mu);
  if (impl_->shutting.load()) return ErrServerClosed;
  if (impl_->listening) return {};
  return impl_->Listen();
}

Error Server::Serve() {
  if (Error err = Listen()) return err;
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting.load()) return ErrServerClosed;
    if (!s.running) {
      s.running = true;
      s.work.emplace(s.io.get_executor());
      for (auto& w : s.workers) s.worker_work.emplace_back(w->get_executor());
      asio::co_spawn(s.accept_strand, s.AcceptLoop(), asio::detached);
      asio::co_spawn(s.accept_strand, s.Watchdog(), asio::detached);
      auto run = [](asio::io_context& ctx) {
        // sendfile has no MSG_NOSIGNAL: a peer gone mid-answer must give EPIPE, not end the
        // process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (const std::exception& e) {
            log::Println(std::string("http: I/O thread: ") + e.what());
          }
        }
      };
      s.threads.emplace_back(run, std::ref(s.io));
      for (auto& w : s.workers) s.threads.emplace_back(run, std::ref(*w));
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
    s.shutting.store(true);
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

  // Wake the waits below when ctx ends.
  auto wake = [&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  };
  Signal::CallbackId id = ctx.Done().OnFire(wake);
  struct Unhook {
    const Context& ctx;
    Signal::CallbackId id;
    ~Unhook() {
      if (id != 0) ctx.Done().Remove(id);
    }
  } unhook{ctx, id};

  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (ctx.Err()) return ctx.Err();
  }

  // Close idle connections until none is left; busy ones close after their answer. When ctx
  // ends first, whatever is still open is closed now, and the operator is told.
  std::unique_lock lock(s.mu);
  while (!s.sessions.empty()) {
    for (Session* session : s.sessions) session->CloseIfIdle();
    if (ctx.Err()) {
      for (Session* session : s.sessions) session->CloseNow();
      log::Println("http: Shutdown: " + ctx.Err().Message() + "; closed " +
                   std::to_string(s.sessions.size()) + " connections still busy");
      return ctx.Err();
    }
    s.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  s.stopped = true;
  lock.unlock();
  s.work.reset();
  s.worker_work.clear();
  if (!s.InAnyIOThread()) {
    for (auto& t : s.threads) {
      if (t.joinable()) t.join();
    }
  }
  return {};
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

}  // namespace platform::http

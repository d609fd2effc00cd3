// The OTLP exporter's HTTP client. Boost.Beast stays in this file.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/otel/gzip.hpp"
#include "platform/otel/otlp.hpp"
#include "platform/sync/signal.hpp"
#include "platform/text/text.hpp"

namespace platform::otel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// The system's resolver: every address of host, IPv4 and IPv6.
Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return Fail(Error::New(::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where =
        a->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
            : &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (::inet_ntop(a->ai_family, where, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return out;
}

// One name resolution, run on a thread of its own so that whoever waits for it can give up: a
// resolver cannot be interrupted, and the thread ends when the resolver returns. Shared by the
// thread and the connection.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> result = std::vector<std::string>{};

  static std::shared_ptr<Lookup> Start(ResolveFunc resolve, std::string host) {
    auto l = std::make_shared<Lookup>();
    std::thread([l, resolve = std::move(resolve), host = std::move(host)] {
      auto r = resolve ? resolve(host) : SystemResolve(host);
      std::lock_guard g(l->mu);
      l->result = std::move(r);
      l->done = true;
      l->cv.notify_all();
    }).detach();
    return l;
  }
};

struct Reply {
  int status = 0;
  std::string retry_after;
  std::string body;
};

// The exporter's connection, kept open from one export to the next (HTTP/1.1 keep-alive), with
// its own I/O context run by the exporting thread. Shared with the cancellation callbacks.
struct Conn {
  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  bool open = false;
  // The addresses to dial, from the last resolution.
  std::vector<asio::ip::tcp::endpoint> endpoints;
  // A resolution not yet done, which the next dial waits for rather than start another.
  std::shared_ptr<Lookup> lookup;
  beast::flat_buffer buf;
  // The outcome of the last round trip.
  beast::error_code ec;
  std::string step;
  Reply reply;

  void Close() {
    beast::error_code ignored;
    stream.socket().close(ignored);
    open = false;
    buf.clear();
  }
};

// Errors of a kept connection that the peer had closed while it sat idle. The request goes
// again once on a new connection; a collector that took it and then closed without answering
// gets it twice, as with any retry.
bool ClosedWhileIdle(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// A request body sent where it lies, in pieces: one write of them all after the header.
struct PiecesBody {
  using value_type = std::vector<asio::const_buffer>;
  static std::uint64_t size(const value_type& pieces) { return asio::buffer_size(pieces); }
  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;
    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      return std::pair{pieces_, false};
    }

   private:
    const value_type& pieces_;
  };
};

asio::awaitable<void> Roundtrip(std::shared_ptr<Conn> c, const OTLPConfig& cfg,
                                const std::vector<std::string_view>& body) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  for (int attempt = 0;; ++attempt) {
    bool reused = c->open;
    if (!c->open) {
      c->step = "dial";
      auto [cec, ep] = co_await c->stream.async_connect(c->endpoints, tok);
      if (cec) {
        c->ec = cec;
        c->Close();
        co_return;
      }
      c->open = true;
    }
    bhttp::request<PiecesBody> req{bhttp::verb::post, cfg.path, 11};
    req.set(bhttp::field::host, HostHeader(cfg.host, cfg.port));
    req.set(bhttp::field::user_agent, "quorvel-otlp-exporter/0.1");
    req.set(bhttp::field::content_type, "application/x-protobuf");
    for (const auto& [k, v] : cfg.headers) req.set(k, v);
    if (cfg.gzip) req.set(bhttp::field::content_encoding, "gzip");
    for (auto piece : body) {
      if (!piece.empty()) req.body().emplace_back(piece.data(), piece.size());
    }
    req.prepare_payload();
    c->step = "write";
    auto [wec, wn] = co_await bhttp::async_write(c->stream, req, tok);
    beast::error_code ec = wec;
    bhttp::response<bhttp::string_body> res;
    if (!ec) {
      c->step = "read";
      auto [rdec, rn] = co_await bhttp::async_read(c->stream, c->buf, res, tok);
      ec = rdec;
    }
    if (ec) {
      c->Close();
      if (reused && attempt == 0 && ClosedWhileIdle(ec)) continue;
      c->ec = ec;
      co_return;
    }
    c->reply.status = static_cast<int>(res.result_int());
    c->reply.retry_after = std::string(res[bhttp::field::retry_after]);
    c->reply.body = std::move(res.body());
    if (!res.keep_alive()) c->Close();
    co_return;
  }
}

// The addresses of cfg's host into c->endpoints: an address as it is, a name through the
// resolver, waited for until the deadline or the context's end, whichever comes first.
Error Resolve(const Context& ctx, Conn& c, const OTLPConfig& cfg,
              std::chrono::steady_clock::time_point deadline) {
  auto port = static_cast<std::uint16_t>(text::ParseUint(cfg.port, 65535).value);
  auto fail = [&](const std::string& what) {
    return Error::New("resolve " + cfg.host + ":" + cfg.port + ": " + what);
  };
  beast::error_code ec;
  if (auto addr = asio::ip::make_address(cfg.host, ec); !ec) {
    c.endpoints.assign(1, {addr, port});
    return {};
  }
  if (!c.lookup) c.lookup = Lookup::Start(cfg.resolve, cfg.host);
  std::shared_ptr<Lookup> l = c.lookup;
  // The context's end wakes the wait (registered before the lock is taken: it runs at once
  // when the context has ended already).
  bool done;
  {
    SignalCallback wake(ctx.Done(), [l] {
      std::lock_guard w(l->mu);
      l->cv.notify_all();
    });
    std::unique_lock g(l->mu);
    l->cv.wait_until(g, deadline, [&] { return l->done || ctx.Err(); });
    done = l->done;
  }
  if (!done) {
    if (ctx.Err()) return Error::Wrap(ctx.Err(), fail(ctx.Err().Message()).Message());
    return Error::Wrap(ErrDeadlineExceeded, fail("i/o timeout").Message());
  }
  c.lookup.reset();  // done: the next connection resolves afresh
  if (!l->result) return fail(l->result.error().Message());
  c.endpoints.clear();
  for (const auto& text : *l->result) {
    if (auto addr = asio::ip::make_address(text, ec); !ec) c.endpoints.emplace_back(addr, port);
  }
  if (c.endpoints.empty()) return fail("no address");
  return {};
}

// POSTs body over c; the reply, or an error for a failed connection, time-out or cancellation.
// One call at a time per connection.
Result<Reply> Post(const Context& ctx, const std::shared_ptr<Conn>& c, const OTLPConfig& cfg,
                   const std::vector<std::string_view>& body,
                   std::chrono::steady_clock::time_point deadline) {
  // A context that has ended already would cancel before the first operation starts.
  if (ctx.Err()) return Fail(ctx.Err());
  if (!c->open) {
    if (Error err = Resolve(ctx, *c, cfg, deadline)) return Fail(err);
  }
  c->ec = {};
  c->reply = {};
  c->stream.expires_at(deadline);
  // A cancellation that arrives after this call is over finds `live` false and does nothing.
  auto live = std::make_shared<std::atomic<bool>>(true);
  {
    SignalCallback cancel(ctx.Done(), [c, live] {
      // Weak: a cancellation left queued after the call must not keep the connection alive.
      asio::post(c->ioc, [weak = std::weak_ptr<Conn>(c), live] {
        auto conn = weak.lock();
        if (!conn || !live->load()) return;
        conn->stream.cancel();
      });
    });
    c->ioc.restart();
    asio::co_spawn(c->ioc, Roundtrip(c, cfg, body), asio::detached);
    c->ioc.run();
    live->store(false);
  }
  if (ctx.Err()) {
    c->Close();  // an operation may have been cut off midway
    return Fail(ctx.Err());
  }
  if (c->ec) {
    std::string what = c->ec == beast::error::timeout ? "i/o timeout" : c->ec.message();
    return Fail(Error::New(c->step + " " + cfg.host + ":" + cfg.port + ": " + what));
  }
  return c->reply;
}

bool Retryable(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

class OTLPExporter final : public SpanExporter {
 public:
  explicit OTLPExporter(OTLPConfig cfg)
      : cfg_(std::move(cfg)), url_("http://" + cfg_.host + ":" + cfg_.port + cfg_.path) {}

  Error Export(const Context& ctx, const std::vector<SpanData>& spans) override {
    return EncodeAndSend(ctx, spans, spans.size());
  }

  // Spans are encoded as they end; a batch is then framed around their bytes.
  bool EncodesSpans() const override { return true; }
  void EncodeSpan(const SpanData& span, std::string& out) const override { AppendSpan(span, out); }
  Error ExportEncoded(const Context& ctx, const EncodedSpans& spans) override {
    return EncodeAndSend(ctx, spans, spans.count);
  }

  Error Shutdown(const Context&) override {
    stopped_.store(true);
    // The kept connection goes now, unless an export still uses it (it ends with that export's
    // context, and the connection with the exporter).
    if (std::unique_lock l(mu_, std::try_to_lock); l.owns_lock()) conn_->Close();
    return {};
  }

 private:
  // Encodes count spans (a vector of them, or their bytes) into the request and sends it.
  template <typename Spans>
  Error EncodeAndSend(const Context& ctx, const Spans& spans, std::size_t count) {
    if (stopped_.load()) return Error::New("traces export: exporter is shut down");
    if (count == 0) return {};
    std::lock_guard l(mu_);  // one export at a time: the connection and the buffers are shared
    Frame(spans);
    Error err = Send(ctx);
    // The room of an unusually large request goes back rather than wait for the next one.
    if (encoded_.capacity() > kKeptRoom) std::string().swap(encoded_);
    return err;
  }
  static constexpr std::size_t kKeptRoom = 1 << 20;

  // The request, as pieces_ (mu_ held).
  void Frame(const std::vector<SpanData>& spans) {
    EncodeTraces(spans, encoded_);
    pieces_.assign(1, encoded_);
  }
  // The request around the spans' bytes, which are sent from where they lie (mu_ held).
  void Frame(const EncodedSpans& spans) { FrameTraces(spans, encoded_, pieces_); }

  // Sends pieces_, retrying as configured; mu_ held.
  Error Send(const Context& ctx) {
    std::string zipped;
    if (cfg_.gzip) {
      std::string whole;
      for (auto piece : pieces_) whole += piece;
      auto z = Gzip(whole);
      if (!z) return Error::Wrap(z.error(), "traces export: " + z.error().Message());
      zipped = std::move(*z);
      pieces_.assign(1, zipped);
    }
    const std::vector<std::string_view>& body = pieces_;
    auto start = std::chrono::steady_clock::now();
    // The export, retries and all, ends by its time-out or the context's deadline.
    auto deadline = start + cfg_.timeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    auto interval = cfg_.retry.initial_interval;
    while (true) {
      auto reply = Post(ctx, conn_, cfg_, body, deadline);
      if (reply && reply->status >= 200 && reply->status < 300) return {};
      Error err;
      std::optional<std::chrono::seconds> asked;  // the collector's Retry-After
      if (!reply) {
        err = Error::Wrap(reply.error(),
                          "traces export: Post \"" + url_ + "\": " + reply.error().Message());
        if (ctx.Err()) return err;
      } else {
        err = Error::New("traces export: Post \"" + url_ + "\": " + std::to_string(reply->status) +
                         " " + BodySnippet(reply->body));
        if (!Retryable(reply->status)) return err;
        asked = RetryAfter(reply->retry_after);
      }
      if (!cfg_.retry.enabled) return err;
      // The back-off is the least wait, whatever the collector asks for.
      std::chrono::milliseconds wait = Jitter(interval);
      interval = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(interval * 3 / 2),
                          cfg_.retry.max_interval);
      if (asked) {
        if (*asked > cfg_.retry.max_interval)
          return Error::Wrap(err,
                             err.Message() + " (Retry-After beyond the longest retry interval)");
        wait = std::max<std::chrono::milliseconds>(wait, *asked);
      }
      auto now = std::chrono::steady_clock::now();
      if (wait >= deadline - now)
        return Error::Wrap(ErrDeadlineExceeded, err.Message() + " (no time left to retry)");
      if ((now - start) + wait > cfg_.retry.max_elapsed)
        return Error::Wrap(err, err.Message() + " (max retry time elapsed)");
      if (ctx.Done().WaitFor(wait))
        return Error::Wrap(ctx.Err(), err.Message() + ": retry canceled: " + ctx.Err().Message());
    }
  }

  // A Retry-After in seconds; nullopt for anything else (an HTTP date too, so the back-off
  // alone decides). Any number beyond an hour is an hour: every such wait is too long here.
  static std::optional<std::chrono::seconds> RetryAfter(std::string_view v) {
    constexpr std::uint64_t kLongest = 3600;
    text::ParsedUint secs = text::ParseUint(text::TrimBlanks(v), kLongest);
    if (secs.status == text::ParseStatus::kSyntax) return std::nullopt;
    return std::chrono::seconds(secs.value);
  }

  static std::string BodySnippet(const std::string& body) {
    std::string s = body.substr(0, 200);
    for (auto& ch : s) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return s;
  }

  // The interval randomised by +-50%. Called under mu_.
  std::chrono::milliseconds Jitter(std::chrono::milliseconds d) {
    std::uniform_real_distribution<double> f(0.5, 1.5);
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(d.count()) * f(rng_)));
  }

  OTLPConfig cfg_;
  std::string url_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;                             // held by Export
  std::mt19937 rng_{std::random_device{}()};  // the retries' jitter; guarded by mu_
  std::shared_ptr<Conn> conn_ = std::make_shared<Conn>();
  std::string encoded_;  // the last request's bytes, or its framing; its room serves the next
  std::vector<std::string_view> pieces_;  // the request to send
};

}  // namespace

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::vector<OTLPOption>& opts) {
  auto cfg = LoadOTLPConfig(opts);
  if (!cfg) return Fail(cfg.error());
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPExporter>(std::move(*cfg)));
}

}  // namespace platform::otel

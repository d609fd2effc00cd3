#include "platform/otel/httpserver.hpp"

#include "platform/otel/sdk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <type_traits>

namespace platform::otel {

namespace {

class HeaderCarrier final : public TextMapCarrier {
 public:
  explicit HeaderCarrier(http::Header& h) : h_(h) {}
  std::string_view Get(std::string_view key) const override { return h_.Get(key); }
  std::vector<std::string_view> Values(std::string_view key) const override {
    return h_.Values(key);
  }
  void Set(std::string_view key, std::string_view value) override { h_.Set(key, value); }

 private:
  http::Header& h_;
};

// The status and body bytes of the response that a handler writes through writer(): read from
// the writer itself when it keeps count (the server's does), so that the handler writes to it
// directly; else noted on the way through this one.
class CountingWriter final : public http::ResponseWriter {
 public:
  explicit CountingWriter(http::ResponseWriter& inner)
      : inner_(inner), kept_(inner.Sent()), before_(kept_ ? kept_->body_bytes : 0) {}
  http::ResponseWriter& writer() { return kept_ ? inner_ : *this; }

  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    if (own_.status == 0) own_.status = code;
    inner_.WriteHeader(code);
  }
  std::size_t Write(std::string_view data) override {
    if (own_.status == 0) own_.status = 200;
    std::size_t n = inner_.Write(data);
    own_.body_bytes += n;
    return n;
  }
  std::size_t WriteStatic(std::string_view data) override {
    if (own_.status == 0) own_.status = 200;
    std::size_t n = inner_.WriteStatic(data);
    own_.body_bytes += n;
    return n;
  }
  // (Handlers see this writer only when the inner one keeps no count.)
  const Progress* Sent() const override { return &own_; }

  // Once the handler is done: the status (200 when the handler wrote nothing, as the server
  // then answers) and the body bytes the handler wrote.
  struct Result {
    int status;
    std::int64_t written;
  };
  Result Done() const {
    const Progress& p = kept_ ? *kept_ : own_;
    return {p.status == 0 ? 200 : p.status, static_cast<std::int64_t>(p.body_bytes - before_)};
  }

 private:
  http::ResponseWriter& inner_;
  const Progress* const kept_;     // the writer's own count, if it keeps one
  const std::uint64_t before_;     // its body bytes when the handler began
  Progress own_;                   // the count kept here otherwise
};

std::string_view KnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                  "PATCH", "OPTIONS", "CONNECT", "TRACE"};
  for (auto k : kMethods) {
    if (m == k) return k;
  }
  return "_OTHER";  // keeps the metrics' label values bounded
}

// Splits "host:port" / "[v6]:port"; port 0 when there is none.
std::pair<std::string_view, std::int64_t> SplitHostPort(std::string_view hp) {
  std::string_view host = hp;
  std::string_view port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return {hp, 0};
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
  } else {
    // The port is what follows the last colon, short and near the end: look from there. A
    // colon before it too makes the whole a bare IPv6 address, without a port.
    std::size_t colon = hp.size();
    while (colon > 0 && hp[colon - 1] != ':') --colon;
    if (colon > 0 && hp.substr(0, colon - 1).find(':') == std::string_view::npos) {
      host = hp.substr(0, colon - 1);
      port = hp.substr(colon);
    }
  }
  std::int64_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {host, 0};
    p = p * 10 + (c - '0');
    if (p > 65535) return {host, 0};
  }
  return {host, p};
}

// SplitHostPort of the text it was last given on this thread: the requests of a service
// nearly all name the same host, so nearly every request finds its split here. (Not for peer
// addresses: a thread serves many connections in turn, each from its own port.)
class LastSplit {
 public:
  std::pair<std::string_view, std::int64_t> Of(std::string_view hp) {
    if (hp != given_) {
      given_.assign(hp);
      std::tie(host_, port_) = SplitHostPort(given_);  // host_ lies within given_
    }
    return {host_, port_};
  }

 private:
  std::string given_;
  std::string_view host_;
  std::int64_t port_ = 0;
};

// The longest attribute value taken from a request, in characters: what the tracer keeps
// (read once), so that a long value is not copied whole only to be cut.
std::size_t MaxValueLength() {
  static const std::size_t n = SpanLimits::FromEnv().attribute_value_length;
  return n;
}

// Appends an attribute, built where it lies rather than moved there.
void Put(Attributes& a, AttrKey key, std::string_view text) {
  Attribute& at = a.emplace_back();
  at.key = std::move(key);
  // A new value holds an empty text.
  std::get<std::string>(at.value).assign(text.substr(0, CutLength(text, MaxValueLength())));
}
void Put(Attributes& a, AttrKey key, std::int64_t n) {
  Attribute& at = a.emplace_back();
  at.key = std::move(key);
  at.value = n;
}

// "1.1", "1.0" and "2" as the constants they nearly always are; others spelt out.
void PutProtocolVersion(Attributes& a, const http::Request& r) {
  if (r.proto_major == 1 && r.proto_minor == 1) return Put(a, "net.protocol.version", "1.1");
  if (r.proto_major == 1 && r.proto_minor == 0) return Put(a, "net.protocol.version", "1.0");
  Put(a, "net.protocol.version",
      std::to_string(r.proto_major) + "." + std::to_string(r.proto_minor));
}

Attributes RequestAttributes(const http::Request& r) {
  Attributes a;
  // Room for the usual ones set when the request ends too, in one block that the allocator's
  // per-thread cache still serves.
  a.reserve(12);
  Put(a, "http.method", r.method);
  Put(a, "http.scheme", "http");
  thread_local LastSplit host_split;
  auto [host, port] = host_split.Of(r.host);
  if (!host.empty()) Put(a, "net.host.name", host);
  if (port > 0) Put(a, "net.host.port", port);
  auto [peer, peer_port] = SplitHostPort(r.remote_addr);
  if (!peer.empty()) Put(a, "net.sock.peer.addr", peer);
  if (peer_port > 0) Put(a, "net.sock.peer.port", peer_port);
  if (auto ua = r.header.Get("User-Agent"); !ua.empty()) Put(a, "user_agent.original", ua);
  if (auto xff = r.header.Get("X-Forwarded-For"); !xff.empty())
    Put(a, "http.client_ip", xff.substr(0, xff.find(',')));
  Put(a, "http.target", r.request_uri);
  PutProtocolVersion(a, r);
  return a;
}

class Instrumented final : public http::Handler {
 public:
  Instrumented(http::HandlerPtr h, std::string operation, HTTPServerOptions opts)
      : h_(std::move(h)), operation_(std::move(operation)), opts_(std::move(opts)) {
    auto mp = opts_.meter_provider ? opts_.meter_provider : GetMeterProvider();
    auto meter = mp->GetMeter(kHTTPInstrumentationName, kHTTPInstrumentationVersion);
    // Instruments that cannot be made stay null and are skipped.
    // Seconds, the base unit that Prometheus expects.
    if (auto d = meter->CreateFloat64Histogram(
            "http.server.request.duration",
            {"Duration of HTTP server requests.", "s",
             {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10}}))
      duration_ = *d;
    if (auto c = meter->CreateInt64Counter(
            "http.server.request.size", {"Measures the size of HTTP request messages.", "By"}))
      request_size_ = *c;
    if (auto c = meter->CreateInt64Counter(
            "http.server.response.size", {"Measures the size of HTTP response messages.", "By"}))
      response_size_ = *c;
    own_meter_ = opts_.meter_provider != nullptr;
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    bool tracing = opts_.tracer_provider || TracerProviderInstalled() || HasValidSpan(r.Context());
    if (tracing) {
      ServeTraced(w, r);
    } else if (own_meter_) {
      ServeMeasured(w, r);
    } else {
      h_->ServeHTTP(w, r);  // nothing to record
    }
  }

 private:
  // When the request started: when the server called its handler (the server reads the clock
  // then anyway), or now for a request that did not come from a server.
  static std::chrono::steady_clock::time_point StartOf(const http::Request& r) {
    return r.started != std::chrono::steady_clock::time_point{} ? r.started
                                                                : std::chrono::steady_clock::now();
  }

  void ServeMeasured(http::ResponseWriter& w, http::Request& r) {
    auto start = StartOf(r);
    CountingWriter cw(w);
    h_->ServeHTTP(cw.writer(), r);
    Record(r, cw.Done(), std::chrono::steady_clock::now() - start);
  }

  void ServeTraced(http::ResponseWriter& w, http::Request& r) {
    auto start = StartOf(r);
    auto entered = std::chrono::steady_clock::now();
    Context parent = r.Context();
    const auto& prop = opts_.propagator ? opts_.propagator : GetTextMapPropagator();
    HeaderCarrier carrier(r.header);
    Context ctx = prop->Extract(parent, carrier);

    // The handler's own provider, else the parent's, else the process-wide one.
    const std::shared_ptr<TracerProvider>* tp = &opts_.tracer_provider;
    std::shared_ptr<TracerProvider> parents;
    if (!*tp) {
      if (HasValidSpan(parent)) parents = SpanFromContext(parent)->Provider();
      tp = parents ? &parents : &GetTracerProvider();
    }
    Tracer& tracer = TracerOf(*tp);
    SpanStartOptions so;
    so.kind = SpanKind::kServer;
    // The span covers the request as the metrics measure it, by the steady clock: it starts
    // when the request did (the wall clock now, less the time since), and ends that long after
    // as the metrics find it took, with no clock read of its own.
    so.start = std::chrono::system_clock::now() -
               std::chrono::duration_cast<std::chrono::system_clock::duration>(entered - start);
    std::string name = opts_.span_name ? opts_.span_name(operation_, r) : operation_;
    auto [span_ctx, span] = tracer.Start(ctx, std::move(name), so);
    // The samplers here decide on the trace id alone, so the request attributes are built
    // only for spans that record.
    if (span->IsRecording()) span->SetAttributes(RequestAttributes(r));

    r.SetContext(std::move(span_ctx));
    CountingWriter cw(w);
    h_->ServeHTTP(cw.writer(), r);
    r.SetContext(std::move(parent));

    auto sent = cw.Done();
    if (span->IsRecording()) {
      if (!r.body.empty())
        span->SetAttribute("http.read_bytes", static_cast<std::int64_t>(r.body.size()));
      span->SetAttribute("http.status_code", static_cast<std::int64_t>(sent.status));
      if (sent.written > 0) span->SetAttribute("http.wrote_bytes", sent.written);
      if (ServerStatusIsError(sent.status)) span->SetStatus(StatusCode::kError);
    }
    auto took = std::chrono::steady_clock::now() - start;
    Record(r, sent, took);
    span->EndAt(so.start + std::chrono::duration_cast<std::chrono::system_clock::duration>(took));
  }

  // The tracer of tp, made once per provider rather than per request. Tracers are kept with
  // their provider for the handler's life, so neither a remembered address nor the provider's
  // can be taken by another.
  Tracer& TracerOf(const std::shared_ptr<TracerProvider>& tp) {
    return Remembered(tp.get(), [&]() -> Tracer& {
      std::lock_guard l(tracer_mu_);
      auto it = std::find_if(tracers_.begin(), tracers_.end(),
                             [&](const auto& e) { return e.first == tp; });
      if (it == tracers_.end())
        it = tracers_.insert(tracers_.end(),
                             {tp, tp->GetTracer(kHTTPInstrumentationName, kHTTPInstrumentationVersion)});
      return *it->second;
    });
  }

  // What find gives for this handler and key, remembered by the calling thread: the common case
  // takes no lock. find's result must live as long as the handler.
  template <typename Key, typename Find>
  std::invoke_result_t<Find&> Remembered(const Key& key, Find&& find) {
    using T = std::remove_reference_t<std::invoke_result_t<Find&>>;
    struct Seen {
      std::uint64_t handler;
      Key key;
      T* value;
    };
    thread_local std::vector<Seen> seen;
    for (const Seen& e : seen) {
      if (e.handler == id_ && e.key == key) return *e.value;
    }
    T& found = find();
    // Entries of handlers that are gone are never matched again; the cap bounds what they keep.
    if (seen.size() >= 256) seen.clear();
    seen.push_back({id_, key, &found});
    return found;
  }

  // The instruments bound to one label set.
  struct Bound {
    std::shared_ptr<BoundFloat64Histogram> duration;
    std::shared_ptr<BoundInt64Counter> request_size;
    std::shared_ptr<BoundInt64Counter> response_size;
  };
  // A label set's instruments with the set's method (one of KnownMethod's constants, known by
  // its address) and status.
  struct BoundSet {
    const char* method;
    int status;
    Bound bound;
  };

  // took: the time the request took.
  void Record(const http::Request& r, CountingWriter::Result sent,
              std::chrono::steady_clock::duration took) {
    const Bound& b = BoundFor(KnownMethod(r.method), sent.status);
    if (b.duration) b.duration->Record(std::chrono::duration<double>(took).count());
    // (Most requests have no body: nothing to add.)
    if (b.request_size && !r.body.empty())
      b.request_size->Add(static_cast<std::int64_t>(r.body.size()));
    if (b.response_size) b.response_size->Add(sent.written);
  }

  // The instruments bound to (method, status), bound once per set. The first few sets bound
  // (a route usually answers with one or two) are found in hot_ by every thread without a
  // lock; the rest through the threads' own memory of them.
  const Bound& BoundFor(std::string_view method, int status) {
    for (const auto& slot : hot_) {
      const BoundSet* e = slot.load(std::memory_order_acquire);
      if (e == nullptr) break;
      if (e->method == method.data() && e->status == status) return e->bound;
    }
    return Remembered(std::pair{method.data(), status}, [&]() -> const Bound& {
      std::lock_guard l(bound_mu_);
      auto it = bound_.find({std::string(method), status});
      if (it == bound_.end()) {
        // Bound completely before it is entered, so a failure leaves nothing half made.
        // In key order, so the instruments need not sort them.
        Attributes labels{{"http.method", std::string(method)},
                          {"http.route", operation_},
                          {"http.status_code", static_cast<std::int64_t>(status)}};
        BoundSet fresh{method.data(), status, {}};
        if (duration_) fresh.bound.duration = duration_->Bind(labels);
        if (request_size_) fresh.bound.request_size = request_size_->Bind(labels);
        if (response_size_) fresh.bound.response_size = response_size_->Bind(labels);
        it = bound_.emplace(std::pair{std::string(method), status}, std::move(fresh)).first;
        // Slots are filled in order, under the lock, and never change once filled.
        for (auto& slot : hot_) {
          if (slot.load(std::memory_order_relaxed) == nullptr) {
            slot.store(&it->second, std::memory_order_release);
            break;
          }
        }
      }
      return it->second.bound;
    });
  }

  http::HandlerPtr h_;
  std::string operation_;
  HTTPServerOptions opts_;
  bool own_meter_ = false;
  std::shared_ptr<Float64Histogram> duration_;
  std::shared_ptr<Int64Counter> request_size_;
  std::shared_ptr<Int64Counter> response_size_;
  // Identifies this handler in the threads' caches; never reused.
  const std::uint64_t id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
  static inline std::atomic<std::uint64_t> next_id_{1};
  std::mutex tracer_mu_;
  // Every provider seen, with its tracer; guarded by tracer_mu_, never shrinks.
  std::vector<std::pair<std::shared_ptr<TracerProvider>, std::shared_ptr<Tracer>>> tracers_;
  std::mutex bound_mu_;
  std::map<std::pair<std::string, int>, BoundSet> bound_;  // guarded by bound_mu_; never shrinks
  std::atomic<const BoundSet*> hot_[4] = {};  // the first sets of bound_, in order
};

}  // namespace

bool ServerStatusIsError(int code) { return code < 100 || code >= 500; }

http::HandlerPtr NewHTTPHandler(http::HandlerPtr h, std::string operation,
                                HTTPServerOptions opts) {
  return std::make_shared<Instrumented>(std::move(h), std::move(operation), std::move(opts));
}

}  // namespace platform::otel

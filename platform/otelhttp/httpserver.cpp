#include "platform/otelhttp/httpserver.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/otel/sdk.hpp"
#include "platform/scope/cleanup.hpp"
#include "platform/text/text.hpp"

namespace platform::otelhttp {

using namespace otel;  // the API this module instruments with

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
  const Progress* const kept_;  // the writer's own count, if it keeps one
  const std::uint64_t before_;  // its body bytes when the handler began
  Progress own_;                // the count kept here otherwise
};

constexpr std::string_view kMethods[] = {"GET",   "HEAD",    "POST",    "PUT",   "DELETE",
                                         "PATCH", "OPTIONS", "CONNECT", "TRACE", "_OTHER"};
constexpr std::size_t kOtherMethod = std::size(kMethods) - 1;

// The method's place in kMethods; unknown ones as "_OTHER", which keeps the label values of the
// metrics bounded.
std::size_t MethodIndex(std::string_view m) {
  for (std::size_t i = 0; i < kOtherMethod; ++i) {
    if (m == kMethods[i]) return i;
  }
  return kOtherMethod;
}
std::string_view KnownMethod(std::string_view m) { return kMethods[MethodIndex(m)]; }

// Splits "host:port" / "[v6]:port"; port 0 when there is none or it is no port number. A
// malformed text, a bare IPv6 address among them, is all host.
std::pair<std::string_view, std::int64_t> SplitHostPort(std::string_view hp) {
  std::optional<text::HostPort> split = text::SplitHostPort(hp);
  if (!split) return {hp, 0};
  text::ParsedUint port = text::ParseUint(split->port, 65535);
  if (port.status != text::ParseStatus::kOk) return {split->host, 0};
  return {split->host, static_cast<std::int64_t>(port.value)};
}

// Appends an attribute, built where it lies rather than moved there, cut to max_chars
// characters before it is copied.
void Put(Attributes& a, AttrKey key, std::string_view text, std::size_t max_chars) {
  text = text.substr(0, CutLength(text, max_chars));
  Attribute& at = a.emplace_back(std::move(key));
  // A new value holds an empty text, with room for a short one: the bytes are written into it
  // here rather than by the library's general assignment, which costs more than the rest of
  // the attribute (bench/telemetry/README.md, the traced request's instructions).
  std::get<std::string>(at.value).resize_and_overwrite(text.size(), [&](char* p, std::size_t) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return text.size();
  });
}
void Put(Attributes& a, AttrKey key, std::int64_t n) { a.emplace_back(std::move(key), n); }

// "1.1", "1.0" and "2" as the constants they nearly always are; others spelt out.
void PutProtocolVersion(Attributes& a, const http::Request& r) {
  constexpr std::size_t kAll = 16;  // a version is short, and made here
  std::string_view v;
  std::string spelt;
  if (r.proto_major == 1 && r.proto_minor == 1) {
    v = "1.1";
  } else if (r.proto_major == 1 && r.proto_minor == 0) {
    v = "1.0";
  } else {
    spelt = std::to_string(r.proto_major);
    if (r.proto_minor != 0) spelt += "." + std::to_string(r.proto_minor);
    v = spelt;
  }
  Put(a, "network.protocol.version", v, kAll);
}

// The path and query of the request-target as sent: split from an origin-form target, else
// (absolute form, "*") as the server parsed them.
std::pair<std::string_view, std::string_view> PathAndQuery(const http::Request& r) {
  std::string_view target = r.request_uri;
  if (target.empty() || target.front() != '/') return {r.url.raw_path, r.url.raw_query};
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The request's attributes in the HTTP server conventions of OpenTelemetry, with the route
// when there is one; texts cut to max_chars characters.
Attributes RequestAttributes(const http::Request& r, std::string_view route,
                             std::size_t max_chars) {
  Attributes a;
  // Room for the usual ones set when the request ends too, in one block that the allocator's
  // per-thread cache still serves.
  a.reserve(16);
  std::string_view method = KnownMethod(r.method);
  Put(a, "http.request.method", method, max_chars);
  if (method == "_OTHER") Put(a, "http.request.method_original", r.method, max_chars);
  Put(a, "url.scheme", "http", max_chars);
  if (!route.empty()) Put(a, "http.route", route, max_chars);
  auto [path, query] = PathAndQuery(r);
  Put(a, "url.path", path, max_chars);
  if (!query.empty()) Put(a, "url.query", query, max_chars);
  auto [host, port] = SplitHostPort(r.host);
  if (!host.empty()) Put(a, "server.address", host, max_chars);
  if (port > 0) Put(a, "server.port", port);
  auto [peer, peer_port] = SplitHostPort(r.remote_addr);
  if (!peer.empty()) Put(a, "network.peer.address", peer, max_chars);
  if (peer_port > 0) Put(a, "network.peer.port", peer_port);
  // The client is the first address a proxy names, else the peer.
  std::string_view client = peer;
  if (auto xff = r.header.Get("X-Forwarded-For"); !xff.empty()) {
    std::string_view first = text::TrimBlanks(xff.substr(0, xff.find(',')));
    if (!first.empty()) client = first;
  }
  if (!client.empty()) Put(a, "client.address", client, max_chars);
  if (auto ua = r.header.Get("User-Agent"); !ua.empty())
    Put(a, "user_agent.original", ua, max_chars);
  PutProtocolVersion(a, r);
  return a;
}

// The status of a request whose handler threw: the server answers nothing and closes the
// connection.
constexpr int kThrew = 0;

// The "error.type" of a status that makes the request a failure (the code, as text; "_OTHER"
// for a handler that threw); empty for the others.
std::string ErrorType(int status) {
  if (status == kThrew) return "_OTHER";
  return ServerStatusIsError(status) ? std::to_string(status) : std::string();
}

// What the exception in flight is: its type, as the program spells it, and its message.
struct Thrown {
  std::string type = "_OTHER";
  std::string message;
};
Thrown CurrentException() {
  Thrown t;
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = -1;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    t.type = status == 0 && name ? name.get() : type->name();
  }
  try {
    throw;
  } catch (const std::exception& e) {
    t.message = e.what();
  } catch (...) {
  }
  return t;
}

// Latency bounds in seconds that resolve this kind of service, whose handlers take a few
// microseconds or less: from 1 us, at most 1.5 apart up to 100 ms, then coarser up to 10 s.
const std::vector<double>& DurationBounds() {
  static const std::vector<double> b = [] {
    std::vector<double> v;
    for (double decade = 0.000001; decade < 0.1; decade *= 10) {
      for (double step : {1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 7.0}) v.push_back(decade * step);
    }
    for (double x : {0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0}) v.push_back(x);
    return v;
  }();
  return b;
}

// Body sizes in bytes: powers of four from 0 to 16 MiB.
const std::vector<double>& SizeBounds() {
  static const std::vector<double> b = [] {
    std::vector<double> v{0};
    for (double x = 16; x <= 16 * 1024 * 1024; x *= 4) v.push_back(x);
    return v;
  }();
  return b;
}

// The request metrics on one meter provider, and their label sets bound once each.
class RequestMetrics {
 public:
  explicit RequestMetrics(std::shared_ptr<MeterProvider> provider)
      : provider_(std::move(provider)) {
    auto meter = provider_->GetMeter(kHTTPInstrumentationName, kHTTPInstrumentationVersion);
    // Instruments that cannot be made stay null and are skipped.
    if (auto d = meter->CreateFloat64Histogram(
            "http.server.request.duration",
            {"Duration of HTTP server requests.", "s", DurationBounds()}))
      duration_ = *d;
    if (auto h = meter->CreateFloat64Histogram(
            "http.server.request.body.size",
            {"Size of HTTP server request bodies.", "By", SizeBounds()}))
      request_body_ = *h;
    if (auto h = meter->CreateFloat64Histogram(
            "http.server.response.body.size",
            {"Size of HTTP server response bodies.", "By", SizeBounds()}))
      response_body_ = *h;
    if (auto c = meter->CreateInt64UpDownCounter(
            "http.server.active_requests", {"Number of active HTTP server requests.", "{request}"}))
      active_ = *c;
  }

  // Adds n to the requests in flight of the method (an index of kMethods).
  void Active(std::size_t method, std::int64_t n) {
    BoundInt64Counter* a = active_bound_[method].load(std::memory_order_acquire);
    if (a == nullptr) a = BindActive(method);
    if (a != nullptr) a->Add(n);
  }

  const MeterProvider* provider() const { return provider_.get(); }

  // Records a request of the method (an index of kMethods) answered with status (kThrew:
  // none) that took `took`; a request body not read whole (nullopt) is left out.
  void Record(std::size_t method, int status, std::optional<std::int64_t> request_body,
              std::int64_t response_body, std::chrono::steady_clock::duration took) {
    const Bound& b = BoundFor(method, status);
    if (b.duration) b.duration->Record(std::chrono::duration<double>(took).count());
    if (b.request_body && request_body) b.request_body->Record(static_cast<double>(*request_body));
    if (b.response_body) b.response_body->Record(static_cast<double>(response_body));
  }

 private:
  // The instruments bound to one label set.
  struct Bound {
    std::shared_ptr<BoundFloat64Histogram> duration;
    std::shared_ptr<BoundFloat64Histogram> request_body;
    std::shared_ptr<BoundFloat64Histogram> response_body;
  };

  // The instruments bound to (method, status), bound once per set. (Sets kept in slots read
  // without the lock gained nothing measurable on BM_HtraceTracingOffMetricsOn or
  // BM_MailadmHtraceTracingOffMetricsOn, bench/telemetry/README.md.)
  const Bound& BoundFor(std::size_t method, int status) {
    std::lock_guard l(bound_mu_);
    auto it = bound_.find({method, status});
    if (it == bound_.end()) {
      // Bound completely before it is entered, so a failure leaves nothing half made.
      // In key order, so the instruments need not sort them.
      Attributes labels;
      if (auto type = ErrorType(status); !type.empty())
        labels.push_back({"error.type", std::move(type)});
      labels.push_back({"http.request.method", std::string(kMethods[method])});
      if (status != kThrew)
        labels.push_back({"http.response.status_code", static_cast<std::int64_t>(status)});
      labels.push_back({"url.scheme", std::string("http")});
      Bound fresh;
      if (duration_) fresh.duration = duration_->Bind(labels);
      if (request_body_) fresh.request_body = request_body_->Bind(labels);
      if (response_body_) fresh.response_body = response_body_->Bind(labels);
      it = bound_.emplace(std::pair{method, status}, std::move(fresh)).first;
    }
    return it->second;
  }

  // The in-flight counter bound to a method, bound on the method's first request.
  BoundInt64Counter* BindActive(std::size_t method) {
    std::lock_guard l(bound_mu_);
    if (auto* a = active_bound_[method].load(std::memory_order_relaxed)) return a;
    if (!active_) return nullptr;
    auto& kept = active_kept_[method];
    kept = active_->Bind({{"http.request.method", std::string(kMethods[method])},
                          {"url.scheme", std::string("http")}});
    active_bound_[method].store(kept.get(), std::memory_order_release);
    return kept.get();
  }

  std::shared_ptr<MeterProvider> provider_;  // kept, so that no other takes its address
  std::shared_ptr<Int64UpDownCounter> active_;
  std::shared_ptr<BoundInt64Counter> active_kept_[std::size(kMethods)];  // guarded by bound_mu_
  std::atomic<BoundInt64Counter*> active_bound_[std::size(kMethods)] = {};
  std::shared_ptr<Float64Histogram> duration_;
  std::shared_ptr<Float64Histogram> request_body_;
  std::shared_ptr<Float64Histogram> response_body_;
  std::mutex bound_mu_;
  std::map<std::pair<std::size_t, int>, Bound> bound_;  // guarded by bound_mu_; never shrinks
};

// The request metrics on each meter provider used: the given one, else the process-wide one
// as it is at each request, so that a provider installed later still gets them. The last used
// is found without a lock, as the tracer is (Instrumented::TracerOf).
class MetricsByProvider {
 public:
  explicit MetricsByProvider(std::shared_ptr<MeterProvider> given) : given_(std::move(given)) {}

  // Whether there is a provider to record on.
  bool Measuring() const { return given_ || MeterProviderInstalled(); }

  RequestMetrics& Get() {
    const std::shared_ptr<MeterProvider>& mp = given_ ? given_ : GetMeterProvider();
    RequestMetrics* m = last_.load(std::memory_order_acquire);
    if (m != nullptr && m->provider() == mp.get()) return *m;
    std::lock_guard l(mu_);
    for (const auto& made : all_) {
      if (made->provider() == mp.get()) {
        last_.store(made.get(), std::memory_order_release);
        return *made;
      }
    }
    all_.push_back(std::make_unique<RequestMetrics>(mp));
    last_.store(all_.back().get(), std::memory_order_release);
    return *all_.back();
  }

 private:
  const std::shared_ptr<MeterProvider> given_;
  std::atomic<RequestMetrics*> last_{nullptr};  // the last used, one of all_
  std::mutex mu_;
  // The metrics on every provider used; guarded by mu_, never shrinks.
  std::vector<std::unique_ptr<RequestMetrics>> all_;
};

// Counts the answers the server writes itself in the request metrics.
class OwnAnswers final : public http::AnswerObserver {
 public:
  explicit OwnAnswers(std::shared_ptr<MeterProvider> mp) : metrics_(std::move(mp)) {}

  void Observe(const http::AnswerRecord& a) noexcept override {
    if (!metrics_.Measuring()) return;
    // Such a request never reached a handler, so it was never in flight; its body, if any,
    // was not read whole.
    auto took = a.received == std::chrono::steady_clock::time_point{}
                    ? std::chrono::steady_clock::duration::zero()
                    : a.answered - a.received;
    metrics_.Get().Record(MethodIndex(a.method), a.status, std::nullopt,
                          static_cast<std::int64_t>(a.body_bytes), took);
  }

 private:
  MetricsByProvider metrics_;
};

class Instrumented final : public http::Handler {
 public:
  Instrumented(http::HandlerPtr h, std::string operation, HTTPServerOptions opts)
      : h_(std::move(h)),
        operation_(std::move(operation)),
        opts_(std::move(opts)),
        metrics_(opts_.meter_provider) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // A request context not made yet holds no span: looking must not make one (it costs more
    // than the rest of the measuring, bench/telemetry/run.sh "off / bare").
    const Context* made = r.ContextIfMade();
    bool tracing = opts_.tracer_provider || TracerProviderInstalled() ||
                   (made != nullptr && HasValidSpan(*made));
    bool measuring = metrics_.Measuring();
    if (tracing) {
      ServeTraced(w, r, measuring);
    } else if (measuring) {
      ServeMeasured(w, r);
    } else {
      h_->ServeHTTP(w, r);  // nothing to record
    }
  }

 private:
  // When the request started: when the server received its head's first byte, as a client
  // would time it; else when the server called its handler; or now for a request that did not
  // come from a server.
  static std::chrono::steady_clock::time_point StartOf(const http::Request& r) {
    constexpr std::chrono::steady_clock::time_point kNone{};
    if (r.received != kNone) return r.received;
    return r.started != kNone ? r.started : std::chrono::steady_clock::now();
  }

  // Serves r through the handler, then runs end(result) on every way out: with what the
  // writer sent once the handler returns, or with status kThrew and what it threw before the
  // exception goes on to the server.
  template <typename End>
  void ServeThen(http::ResponseWriter& w, http::Request& r, End end) {
    CountingWriter cw(w);
    std::optional<Thrown> thrown;
    Cleanup ended([&] {
      end(thrown ? CountingWriter::Result{kThrew, cw.Done().written} : cw.Done(), thrown);
    });
    try {
      h_->ServeHTTP(cw.writer(), r);
    } catch (...) {
      thrown = CurrentException();
      throw;
    }
  }

  void ServeMeasured(http::ResponseWriter& w, http::Request& r) {
    auto start = StartOf(r);
    RequestMetrics& m = metrics_.Get();
    std::size_t method = MethodIndex(r.method);
    m.Active(method, 1);
    ServeThen(w, r, [&](CountingWriter::Result sent, const std::optional<Thrown>&) {
      m.Active(method, -1);
      Record(m, method, r, sent, std::chrono::steady_clock::now() - start);
    });
  }

  void ServeTraced(http::ResponseWriter& w, http::Request& r, bool measuring) {
    auto start = StartOf(r);
    // The two clocks read together, so that the one converts to the other.
    auto entered = std::chrono::steady_clock::now();
    auto entered_wall = std::chrono::system_clock::now();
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
    // when the request did (the wall clock on entry, less the time since), and ends that long
    // after as the metrics find it took, with no clock read of its own.
    so.start = entered_wall -
               std::chrono::duration_cast<std::chrono::system_clock::duration>(entered - start);
    std::string name = opts_.span_name ? opts_.span_name(operation_, r) : operation_;
    auto [span_ctx, span] = tracer.Start(ctx, std::move(name), so);
    // The samplers here decide on the trace id alone, so the request attributes are built
    // only for spans that record.
    if (span->IsRecording())
      span->SetAttributes(RequestAttributes(r, opts_.route, tracer.MaxValueLength()));

    RequestMetrics* m = measuring ? &metrics_.Get() : nullptr;
    std::size_t method = MethodIndex(r.method);
    if (m) m->Active(method, 1);
    r.SetContext(std::move(span_ctx));
    ServeThen(w, r, [&](CountingWriter::Result sent, const std::optional<Thrown>& thrown) {
      r.SetContext(std::move(parent));
      if (m) m->Active(method, -1);
      if (span->IsRecording()) EndAttributes(*span, r, sent, thrown);
      auto took = std::chrono::steady_clock::now() - start;
      if (m) Record(*m, method, r, sent, took);
      span->EndAt(so.start + std::chrono::duration_cast<std::chrono::system_clock::duration>(took));
    });
  }

  // What the request's end tells the span: the status and body sizes, and for a failure its
  // "error.type" and an error status (with the exception's message for a handler that threw).
  static void EndAttributes(Span& span, const http::Request& r, CountingWriter::Result sent,
                            const std::optional<Thrown>& thrown) {
    // One at a time: a list of them would be one more allocation per request.
    if (!thrown)
      span.SetAttribute("http.response.status_code", static_cast<std::int64_t>(sent.status));
    if (!r.body.empty())
      span.SetAttribute("http.request.body.size", static_cast<std::int64_t>(r.body.size()));
    span.SetAttribute("http.response.body.size", sent.written);
    if (thrown) {
      span.SetAttribute("error.type", thrown->type);
      span.SetStatus(StatusCode::kError, thrown->message);
    } else if (auto type = ErrorType(sent.status); !type.empty()) {
      span.SetAttribute("error.type", std::move(type));
      span.SetStatus(StatusCode::kError);
    }
  }

  static void Record(RequestMetrics& m, std::size_t method, const http::Request& r,
                     CountingWriter::Result sent, std::chrono::steady_clock::duration took) {
    m.Record(method, sent.status, static_cast<std::int64_t>(r.body.size()), sent.written, took);
  }

  // The tracer of tp, made once per provider rather than per request. Tracers are kept with
  // their provider for the handler's life, so the last one used can be handed out without a
  // lock while its provider is the one asked for. These lock-free "last used" pointers, and
  // the in-flight counters bound per method, pay on BM_HtraceTracingOffMetricsOn
  // (bench/telemetry/htrace_benchmark.cpp; figures in its README).
  Tracer& TracerOf(const std::shared_ptr<TracerProvider>& tp) {
    const ProviderTracer* last = last_tracer_.load(std::memory_order_acquire);
    if (last != nullptr && last->provider == tp) return *last->tracer;
    std::lock_guard l(tracer_mu_);
    auto it = std::find_if(tracers_.begin(), tracers_.end(),
                           [&](const auto& e) { return e->provider == tp; });
    if (it == tracers_.end()) {
      tracers_.push_back(std::make_unique<ProviderTracer>(
          tp, tp->GetTracer(kHTTPInstrumentationName, kHTTPInstrumentationVersion)));
      it = std::prev(tracers_.end());
    }
    last_tracer_.store(it->get(), std::memory_order_release);
    return *(*it)->tracer;
  }

  http::HandlerPtr h_;
  std::string operation_;
  HTTPServerOptions opts_;
  struct ProviderTracer {
    const std::shared_ptr<TracerProvider> provider;
    const std::shared_ptr<Tracer> tracer;
  };
  std::mutex tracer_mu_;
  // Every provider seen, with its tracer; guarded by tracer_mu_, never shrinks.
  std::vector<std::unique_ptr<ProviderTracer>> tracers_;
  std::atomic<const ProviderTracer*> last_tracer_{nullptr};  // the last used, one of tracers_
  MetricsByProvider metrics_;
};

// Two registrations kept as one.
class Registrations final : public ObservableRegistration {
 public:
  Registrations(std::unique_ptr<ObservableRegistration> a,
                std::unique_ptr<ObservableRegistration> b)
      : a_(std::move(a)), b_(std::move(b)) {}

 private:
  std::unique_ptr<ObservableRegistration> a_, b_;
};

}  // namespace

std::unique_ptr<ObservableRegistration> ObserveConnections(const http::Server& server,
                                                           std::string_view addr,
                                                           std::shared_ptr<MeterProvider> mp) {
  if (!mp) mp = GetMeterProvider();
  auto meter = mp->GetMeter(kHTTPInstrumentationName, kHTTPInstrumentationVersion);
  // The listener's labels: its host as given and the port it is bound to (known once it
  // listens, so read at each collection).
  auto [host, port] = SplitHostPort(addr);
  auto labels = [&server, host = std::string(host), port] {
    int bound = server.Port();
    return Attributes{{"server.address", host},
                      {"server.port", static_cast<std::int64_t>(bound > 0 ? bound : port)}};
  };
  auto open = meter->CreateInt64ObservableUpDownCounter(
      "http.server.open_connections",
      {"Number of HTTP server connections open: active or idle.", "{connection}"},
      [&server, labels](Int64Observer& o) { o.Observe(server.Counts().open, labels()); });
  auto accepted = meter->CreateInt64ObservableCounter(
      "http.server.accepted_connections",
      {"Number of HTTP server connections accepted.", "{connection}"},
      [&server, labels](Int64Observer& o) {
        o.Observe(static_cast<std::int64_t>(server.Counts().accepted), labels());
      });
  if (!open || !accepted) return nullptr;
  return std::make_unique<Registrations>(std::move(*open), std::move(*accepted));
}

std::shared_ptr<http::AnswerObserver> NewOwnAnswerMetrics(std::shared_ptr<MeterProvider> mp) {
  return std::make_shared<OwnAnswers>(std::move(mp));
}

bool ServerStatusIsError(int code) { return code < 100 || code >= 500; }

http::HandlerPtr NewHTTPHandler(http::HandlerPtr h, std::string operation, HTTPServerOptions opts) {
  return std::make_shared<Instrumented>(std::move(h), std::move(operation), std::move(opts));
}

}  // namespace platform::otelhttp

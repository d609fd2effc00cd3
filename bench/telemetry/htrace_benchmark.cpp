// The handler path with and without Htrace, tracing off, and the CPU cost of one scrape.
//
// Two handlers: a minimal one that writes the click fragment by hand (the worst case for the
// wrapper's share), and mailadm's own handler as it serves "/mailadm/clicked?times=41".
#include <benchmark/benchmark.h>

#include "pkg/telemetry/htrace.hpp"
#include "pkg/telemetry/init.hpp"
#include "platform/otel/otlp.hpp"
#include "platform/otel/sdk.hpp"
#include "platform/otelhttp/httpserver.hpp"
#include "platform/prom/handler.hpp"
#include "quorvel/app/mailadm/mailadm.hpp"

namespace {

namespace http = platform::http;

// Keeps the status and body bytes sent, as the server's writer does for the instrumentation.
struct Writer : http::ResponseWriter {
  http::Header h;
  Progress sent;
  http::Header& Header() override { return h; }
  void WriteHeader(int code) override {
    if (sent.status == 0) sent.status = code;
  }
  std::size_t Write(std::string_view d) override {
    if (sent.status == 0) sent.status = 200;
    sent.body_bytes += d.size();
    return d.size();
  }
  const Progress* Sent() const override { return &sent; }
};

http::HandlerPtr Clicked() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write("<span>Clicked " + std::string(r.url.Query().Get("times")) + " times!</span>");
  });
}

http::Request Req() {
  http::Request r;
  r.method = "GET";
  r.request_uri = "/mailadm/clicked?times=41";
  r.url.path = "/mailadm/clicked";
  r.url.raw_query = "times=41";
  // What the server fills in, which a traced request reads for its attributes.
  r.host = "127.0.0.1:8080";
  r.remote_addr = "127.0.0.1:40000";
  r.proto_major = 1;
  r.proto_minor = 1;
  return r;
}

void Serve(benchmark::State& state, const http::HandlerPtr& h) {
  auto r = Req();
  for (auto _ : state) {
    Writer w;
    r.started = std::chrono::steady_clock::now();  // as the server does before its handler
    h->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.sent.body_bytes);
  }
}

void BM_Bare(benchmark::State& state) { Serve(state, Clicked()); }
BENCHMARK(BM_Bare);

// No telemetry set up at all: the instrumentation's direct path.
void BM_HtraceNoTelemetry(benchmark::State& state) {
  Serve(state, kelvane::lg::Htrace(Clicked(), "mailadm"));
}
BENCHMARK(BM_HtraceNoTelemetry);

// As the program runs with tracing off: metrics on, so request metrics are recorded.
void BM_HtraceTracingOffMetricsOn(benchmark::State& state) {
  static auto init = kelvane::lg::initMetrics(platform::Context::Background(), "quorvel");
  Serve(state, kelvane::lg::Htrace(Clicked(), "mailadm"));
}
BENCHMARK(BM_HtraceTracingOffMetricsOn);

http::HandlerPtr Mailadm() {
  auto m = std::make_shared<quorvel::mailadm::mailadm>();
  (void)m->loadTemplates();
  return m;
}

void BM_MailadmBare(benchmark::State& state) { Serve(state, Mailadm()); }
BENCHMARK(BM_MailadmBare);
// The same on one and two threads, as process CPU per request: what the threads cost each other.
BENCHMARK(BM_MailadmBare)->MeasureProcessCPUTime()->Threads(1)->Threads(2);

void BM_MailadmHtraceTracingOffMetricsOn(benchmark::State& state) {
  static auto init = kelvane::lg::initMetrics(platform::Context::Background(), "quorvel");
  Serve(state, kelvane::lg::Htrace(Mailadm(), "mailadm"));
}
BENCHMARK(BM_MailadmHtraceTracingOffMetricsOn);

// One scrape of the default registry in the text format (CPU time per scrape).
void BM_Scrape(benchmark::State& state) {
  static auto init = kelvane::lg::initMetrics(platform::Context::Background(), "quorvel");
  auto h = platform::prom::NewHandler();
  http::Request r;
  r.method = "GET";
  r.request_uri = "/metrics";
  for (auto _ : state) {
    Writer w;
    h->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.sent.body_bytes);
  }
}
BENCHMARK(BM_Scrape);

// Tracing with every span sampled, on the request path: the span's start, attributes and end up
// to the processor, which keeps a batch and drops it like an exporter that has sent it.
struct Keeper final : platform::otel::SpanProcessor {
  std::vector<platform::otel::SpanData> spans;
  void OnEnd(platform::otel::SpanData&& span) override {
    if (spans.size() == 512) spans.clear();
    spans.push_back(std::move(span));
  }
  platform::Error ForceFlush(const platform::Context&) override { return {}; }
  platform::Error Shutdown(const platform::Context&) override { return {}; }
};

std::shared_ptr<Keeper> InstallAlways() {
  static auto keeper = [] {
    auto k = std::make_shared<Keeper>();
    platform::otel::TracerProviderOptions o;
    o.sampler = platform::otel::AlwaysSample();
    o.resource = platform::otel::Resource({{"service.name", std::string("quorvel")}});
    o.processors = {k};
    platform::otel::SetTracerProvider(platform::otel::SdkTracerProvider::Make(std::move(o)));
    platform::otel::SetTextMapPropagator(
        std::make_shared<platform::otel::TraceContextPropagator>());
    return k;
  }();
  return keeper;
}

void BM_MailadmHtraceAlways(benchmark::State& state) {
  static auto init = kelvane::lg::initMetrics(platform::Context::Background(), "quorvel");
  InstallAlways();
  auto h = kelvane::lg::Htrace(Mailadm(), "mailadm");
  auto r = Req();
  for (auto _ : state) {
    Writer w;
    r.started = std::chrono::steady_clock::now();
    h->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.sent.body_bytes);
  }
}
BENCHMARK(BM_MailadmHtraceAlways);

// The exporter's encoding of a batch of 512 such spans, per span.
void BM_EncodeSpans(benchmark::State& state) {
  auto keeper = InstallAlways();
  auto h = kelvane::lg::Htrace(Mailadm(), "mailadm");
  auto r = Req();
  keeper->spans.clear();
  for (int i = 0; i < 512; ++i) {
    Writer w;
    h->ServeHTTP(w, r);
  }
  std::vector<platform::otel::SpanData> batch = keeper->spans;
  for (auto _ : state) benchmark::DoNotOptimize(platform::otel::EncodeTraces(batch));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_EncodeSpans);

// The program's own pipeline under one and two request threads: spans through the batch
// processor to an exporter that encodes them as the program's does (each span as it ends, the
// request framed around them at export) and drops the request. Process CPU per request, so the
// processor's thread and what the request threads do to each other are counted.
struct Encoder final : platform::otel::SpanExporter {
  platform::Error Export(const platform::Context&,
                         const std::vector<platform::otel::SpanData>& spans) override {
    benchmark::DoNotOptimize(platform::otel::EncodeTraces(spans));
    return {};
  }
  bool EncodesSpans() const override { return true; }
  void EncodeSpan(const platform::otel::SpanData& span, std::string& out) const override {
    platform::otel::AppendSpan(span, out);
  }
  platform::Error ExportEncoded(const platform::Context&,
                                const platform::otel::EncodedSpans& spans) override {
    platform::otel::EncodeTraces(spans, body_);
    benchmark::DoNotOptimize(body_.data());
    return {};
  }
  platform::Error Shutdown(const platform::Context&) override { return {}; }

 private:
  std::string body_;  // only the processor's thread exports
};

void BM_MailadmHtraceBatch(benchmark::State& state) {
  static auto provider = [] {
    platform::otel::TracerProviderOptions o;
    o.sampler = platform::otel::AlwaysSample();
    o.resource = platform::otel::Resource({{"service.name", std::string("quorvel")}});
    o.processors = {std::make_shared<platform::otel::BatchSpanProcessor>(
        std::make_shared<Encoder>(), platform::otel::BatchOptions{})};
    return platform::otel::SdkTracerProvider::Make(std::move(o));
  }();
  static auto handler = [] {
    static auto init = kelvane::lg::initMetrics(platform::Context::Background(), "quorvel");
    platform::otelhttp::HTTPServerOptions opts;
    opts.tracer_provider = provider;
    opts.span_name = [](std::string_view op, const http::Request& r) {
      return std::string(op) + ": " + r.request_uri;
    };
    return platform::otelhttp::NewHTTPHandler(Mailadm(), "mailadm", std::move(opts));
  }();
  Serve(state, handler);
}
BENCHMARK(BM_MailadmHtraceBatch)->MeasureProcessCPUTime()->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();

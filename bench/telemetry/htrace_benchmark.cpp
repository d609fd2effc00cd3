// The handler path with and without Htrace, tracing off, and the CPU cost of one scrape.
//
// Two handlers: a minimal one that writes the click fragment by hand (the worst case for the
// wrapper's share), and mailadm's own handler as it serves "/mailadm/clicked?times=41".
#include <benchmark/benchmark.h>

#include "pkg/lg/htrace.hpp"
#include "pkg/lg/init.hpp"
#include "platform/prom/handler.hpp"
#include "quorvel/app/mailadm/mailadm.hpp"

namespace {

namespace http = platform::http;

struct Writer : http::ResponseWriter {
  http::Header h;
  std::size_t n = 0;
  http::Header& Header() override { return h; }
  void WriteHeader(int) override {}
  std::size_t Write(std::string_view d) override {
    n += d.size();
    return d.size();
  }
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
  return r;
}

void Serve(benchmark::State& state, const http::HandlerPtr& h) {
  auto r = Req();
  for (auto _ : state) {
    Writer w;
    h->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.n);
  }
}

void BM_Bare(benchmark::State& state) { Serve(state, Clicked()); }
BENCHMARK(BM_Bare);

// No telemetry set up at all: the instrumentation's direct path.
void BM_HtraceNoTelemetry(benchmark::State& state) { Serve(state, kelvane::lg::Htrace(Clicked(), "mailadm")); }
BENCHMARK(BM_HtraceNoTelemetry);

// As the program runs with tracing off: metrics on, so request metrics are recorded.
void BM_HtraceTracingOffMetricsOn(benchmark::State& state) {
  static auto init = kelvane::lg::initMetrics(platform::Context::Background(), "quorvel");
  Serve(state, kelvane::lg::Htrace(Clicked(), "mailadm"));
}
BENCHMARK(BM_HtraceTracingOffMetricsOn);

http::HandlerPtr Mailadm() {
  (void)quorvel::mailadm::loadTemplates();
  return std::make_shared<quorvel::mailadm::mailadm>();
}

void BM_MailadmBare(benchmark::State& state) { Serve(state, Mailadm()); }
BENCHMARK(BM_MailadmBare);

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
    benchmark::DoNotOptimize(w.n);
  }
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();

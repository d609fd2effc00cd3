/*
 * Tests of the bootstrap, run against the real Init and initMetrics. They share process-wide
 * state: the environment, the log sink, the default metrics registry and the installed providers.
 * Each test that sets metrics up also calls the stop function, which takes its exporter out of the
 * registry before the next one registers. Nothing here removes a tracer provider once installed,
 * so the order of the tests matters.
 */
#include "pkg/telemetry/init.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/lg/keys.hpp"
#include "pkg/lg/lg.hpp"
#include "platform/http/httptest.hpp"
#include "platform/log/log.hpp"
#include "platform/otlptest/receiver.hpp"

namespace kelvane::lg {
namespace {

namespace otel = platform::otel;
using namespace std::chrono_literals;

// Captures log lines for the life of the object.
struct LogCapture {
  // Guards lines, which the sink appends to and Take empties.
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink that was in place before, put back by the destructor. The new sink holds a pointer to
  // this object, so it must not outlive it.
  platform::log::Sink old;
  LogCapture() {
    old = platform::log::SetSink([this](std::string_view l) {
      std::lock_guard g(mu);
      l = l.substr(20);  // without "YYYY/MM/DD HH:MM:SS "
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { platform::log::SetSink(old); }
  std::vector<std::string> Take() {
    std::lock_guard g(mu);
    // Leaves the list empty, so that the next Take returns only what was logged since.
    return std::exchange(lines, {});
  }
};

// A trace ID whose last 8 bytes are low, most significant byte first: for 0x8000000000000000,
// id[8] is 0x80 and id[9] to id[15] are 0. The leading 1 keeps the whole ID non-zero whatever low
// is.
otel::TraceId IdWithLow(std::uint64_t low) {
  otel::TraceId id{};
  id[0] = 1;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  return id;
}

TEST(SampleRateTest, Table) {
  // The two values sit on either side of half the 64-bit range: lower is 2^63 - 2 and upper is
  // 2^63. A ratio of 0.5 must therefore take the first and refuse the second.
  const std::uint64_t lower = 0x7ffffffffffffffeULL, upper = 0x8000000000000000ULL;
  struct {
    const char* text;
    bool low_sampled, high_sampled;
  } cases[] = {
      {"always", true, true},   {"never", false, false},
      {"50", true, false},      {"+50", true, false},
      {"100", true, true},      {"250", true, true},
      {"0", false, false},      {"-5", false, false},
      {"Always", false, false}, {"0.5", false, false},
      {"50%", false, false},    {"1e2", false, false},
      {"", false, false},       {"99999999999999999999", false, false},
  };
  // The rows show that a ratio beyond the ends acts like the nearest end ("250" as 2.5 takes both,
  // "-5" as -0.05 takes none), and that a number too large for 64 bits fails to parse and samples
  // nothing.
  for (const auto& c : cases) {
    auto s = SampleRate{c.text}.Sampler();
    otel::SamplingParameters lo, hi;
    lo.trace_id = IdWithLow(lower);
    hi.trace_id = IdWithLow(upper);
    EXPECT_EQ(s->ShouldSample(lo), c.low_sampled) << c.text;
    EXPECT_EQ(s->ShouldSample(hi), c.high_sampled) << c.text;
  }
}

TEST(HelpersTest, WrapAndReverse) {
  EXPECT_FALSE(wrap(platform::Error(), "failed to x"));
  platform::Error cause = platform::Error::New("boom");
  platform::Error w = wrap(cause, "failed to create trace exporter");
  EXPECT_EQ(w.Message(), "failed to create trace exporter: boom");
  EXPECT_TRUE(platform::Is(w, cause));

  // An odd length leaves the middle element where it is; the length of two is the one Init uses.
  std::array<int, 5> odd{1, 2, 3, 4, 5};
  reverse(odd);
  EXPECT_EQ(odd, (std::array<int, 5>{5, 4, 3, 2, 1}));
  std::array<int, 2> two{1, 2};
  reverse(two);
  EXPECT_EQ(two, (std::array<int, 2>{2, 1}));
}

// Runs before anything installs a tracer provider in this process.
TEST(InitTest, MetricsOnlyWithoutEndpoint) {
  // Cleared so that settings of the surrounding shell cannot turn tracing on.
  unsetenv("EV_TRACE_ENDPOINT");
  unsetenv("EV_TRACE_SAMPLE");
  LogCapture log;
  auto [ctx, stop] = Init(platform::Context::Background(), "quorvel");
  auto settings = log.Take();  // only the settings line of EV_TRACE_ENDPOINT
  // EV_TRACE_SAMPLE leaves no line, because initTracing returns on the empty endpoint before
  // reading it.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_NE(settings[0].find("EV_TRACE_ENDPOINT"), std::string::npos);
  EXPECT_TRUE(fromContext<std::shared_ptr<platform::prom::Exporter>>(ctx, promHTTPKey));
  EXPECT_TRUE(fromContext<std::shared_ptr<otel::Meter>>(ctx, meterKey));
  EXPECT_FALSE(fromContext<std::shared_ptr<otel::Tracer>>(ctx, tracerKey));
  EXPECT_FALSE(otel::TracerProviderInstalled());
  // The process-wide meter provider is the one behind the context's meter.
  EXPECT_TRUE(otel::MeterProviderInstalled());

  // The meter's instruments reach the default registry under the application's scope.
  (*Meter(ctx)->CreateInt64UpDownCounter("up"))->Add(ctx, 1);
  auto fams = platform::prom::DefaultRegistry().Gather();
  ASSERT_TRUE(fams.has_value()) << fams.error().Message();
  bool up = false;
  for (const auto& f : *fams) {
    if (f.name != "up") continue;
    // The sample must hold the 1 added above, and its first label must be the name given to Init.
    up = f.metrics.at(0).value == 1 && f.metrics[0].labels.at(0).value == "quorvel";
  }
  EXPECT_TRUE(up);

  // With tracing off its stop is null, so no "tracer stopped" line appears below.
  EXPECT_FALSE(stop(platform::Context::Background()));
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{"flushing logs...", "metrics stopped", "all stopped."}));
}

TEST(InitTest, UnreachableCollectorBoundsStop) {
  int port;
  {
    // The receiver lives only for this block; its port is kept as one where nothing listens any
    // more.
    otel::Receiver closed;
    port = closed.port();
  }
  setenv("EV_TRACE_ENDPOINT", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  setenv("EV_TRACE_SAMPLE", "always", 1);
  LogCapture log;
  auto [ctx, stop] = Init(platform::Context::Background(), "quorvel");
  // Init has already read both settings, so clearing them here only protects later tests.
  unsetenv("EV_TRACE_ENDPOINT");
  unsetenv("EV_TRACE_SAMPLE");
  EXPECT_TRUE(otel::TracerProviderInstalled());
  EXPECT_TRUE(fromContext<std::shared_ptr<otel::Tracer>>(ctx, tracerKey));
  // An ended, sampled span gives the shutdown something to send, so that it meets the unreachable
  // collector.
  auto [c, span] = Span(ctx);
  EXPECT_TRUE(span->IsRecording());
  span->End();

  auto t0 = std::chrono::steady_clock::now();
  platform::Error err = stop(platform::Context::Background());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to shutdown TracerProvider", 0), 0u) << err.Message();
  // The tracing stop allows itself one second; the other half second is slack.
  EXPECT_LT(took, 1500ms);
  auto lines = log.Take();
  std::vector<std::string> stops;
  // The capture also holds the settings lines from Init, so only the stop messages are picked out
  // before their order is compared.
  for (auto& l : lines) {
    if (l == "flushing logs..." || l == "tracer stopped" || l == "metrics stopped" ||
        l == "all stopped.")
      stops.push_back(l);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"flushing logs...", "tracer stopped",
                                             "metrics stopped", "all stopped."}));
}

// The endpoint is expected as host and port; a full URL makes the exporter fail, and Init must
// still return a usable context and stop function.
TEST(InitTest, BadEndpointLeavesTracingOff) {
  setenv("EV_TRACE_ENDPOINT", "http://host:1/path", 1);
  LogCapture log;
  auto [ctx, stop] = Init(platform::Context::Background(), "quorvel");
  unsetenv("EV_TRACE_ENDPOINT");
  // Looks in the context and not at the process-wide provider, which an earlier test may have
  // installed.
  EXPECT_FALSE(fromContext<std::shared_ptr<otel::Tracer>>(ctx, tracerKey));
  auto lines = log.Take();
  // One line for the endpoint setting and one for the failure; the sampling setting is not
  // reached.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("failed to create trace exporter: ", 0), 0u) << lines[1];
  (void)stop(platform::Context::Background());
}

TEST(HTTPHandleTest, MountsExactMetricsPathOnlyWithExporter) {
  auto serve = [](platform::http::ServeMux& mux, std::string path) {
    platform::http::ResponseRecorder w;
    platform::http::Request r = platform::http::NewRequest("GET", path);
    mux.ServeHTTP(w, r);
    return w;
  };
  platform::http::ServeMux none;
  // An empty context yields a handle without an exporter, which registers nothing.
  NewHTTP(platform::Context::Background())->RegisterHTTP(none);
  EXPECT_EQ(serve(none, "/metrics").status, 404);

  auto [ctx, stop] = initMetrics(platform::Context::Background(), "quorvel");
  auto up = Meter(ctx)->CreateInt64UpDownCounter("up");
  ASSERT_TRUE(up.has_value());
  (*up)->Add(ctx, 1);
  auto handle = NewHTTP(ctx);
  ASSERT_TRUE(handle->exp);
  platform::http::ServeMux mux;
  handle->RegisterHTTP(mux);
  auto metrics = serve(mux, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The leading newline ties the match to a sample line of "up" itself, not to a longer name
  // ending in it or to a comment line.
  EXPECT_NE(metrics.body.find("\nup{"), std::string::npos) << metrics.body.substr(0, 2000);
  // The pattern has no trailing slash, so it covers neither this path nor anything below it.
  EXPECT_EQ(serve(mux, "/metrics/").status, 404);
  EXPECT_EQ(serve(mux, "/metrics/x").status, 404);
  (void)stop();
}

}  // namespace
}  // namespace kelvane::lg

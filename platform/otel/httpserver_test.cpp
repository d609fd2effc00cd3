/*
 * Drives the instrumented handler with requests built in memory and response recorders, then
 * compares the spans and metrics that come out with expected values. The span tests share a
 * fixture whose recording provider is handed to the handler as its tracer provider. They serve a
 * request and then read the finished spans back from that recorder. The metric tests pass an SDK
 * meter provider instead and call Collect on its reader once the requests are done. Nothing here
 * installs a process-wide provider, and the direct-call test depends on that.
 */
#include "platform/http/httptest.hpp"
#include "platform/otel/httpserver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/otel/metric_sdk.hpp"
#include "platform/otel/recorder.hpp"
#include "platform/otel/sdk.hpp"

namespace platform::otel {
namespace {

using FakeWriter = http::ResponseRecorder;

// The base request that the tests adjust. Host and peer address both carry a port, so the expected
// attributes show the split: "example.test:8080" becomes name "example.test" and port 8080.
http::Request Req(std::string target) {
  http::Request r;
  r.method = "GET";
  r.request_uri = std::move(target);
  r.host = "example.test:8080";
  r.remote_addr = "10.0.0.7:5555";
  r.header.Set("User-Agent", "ua/1");
  return r;
}

// The span name contains the request target, which lets a test look up its span by a predictable
// text, such as "op: /p" for target "/p".
std::string Name(std::string_view op, const http::Request& r) { return std::string(op) + ": " + r.request_uri; }

struct InstrumentationFixture : ::testing::Test {
  std::shared_ptr<RecordingProvider> rec = std::make_shared<RecordingProvider>();
  // Takes the recorder that rec points to at the time of the call. A test that replaces rec must
  // do so before calling this, or the spans go to the old recorder.
  HTTPServerOptions Opts() {
    HTTPServerOptions o;
    o.span_name = Name;
    o.tracer_provider = rec;
    o.propagator = std::make_shared<TraceContextPropagator>();
    return o;
  }
};

TEST_F(InstrumentationFixture, ServerSpanPerStatus) {
  struct {
    int code;  // 0: the handler writes without setting one
    StatusCode want;
  } cases[] = {{0, StatusCode::kUnset}, {404, StatusCode::kUnset}, {500, StatusCode::kError},
               {503, StatusCode::kError}, {99, StatusCode::kError}, {302, StatusCode::kUnset}};
  // A new recorder for each case keeps the span count at one, so spans[0] belongs to the case
  // being checked.
  for (const auto& c : cases) {
    rec = std::make_shared<RecordingProvider>();
    // Declared outside the handler so that the span stays alive after the request and its id can
    // be compared with the recorded one.
    std::shared_ptr<Span> inside;
    auto h = NewHTTPHandler(http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) {
                              inside = SpanFromContext(r.Context());
                              // With code 0 the handler only writes a body, and the span must then
                              // report the implied status 200. Code 99 covers the error rule for
                              // codes below 100.
                              if (c.code) w.WriteHeader(c.code);
                              w.Write("hello");
                            }),
                            "op", Opts());
    FakeWriter w;
    auto r = Req("/op/x?n=2");
    h->ServeHTTP(w, r);
    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), 1u);
    const auto& s = spans[0];
    EXPECT_EQ(s.name, "op: /op/x?n=2");
    EXPECT_EQ(s.kind, SpanKind::kServer);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.status, c.want) << c.code;
    EXPECT_EQ(std::get<std::int64_t>(*s.Attr("http.status_code")), c.code ? c.code : 200);
    EXPECT_EQ(std::get<std::int64_t>(*s.Attr("http.wrote_bytes")), 5);
    EXPECT_EQ(std::get<std::string>(*s.Attr("http.method")), "GET");
    EXPECT_EQ(std::get<std::string>(*s.Attr("http.target")), "/op/x?n=2");
    EXPECT_EQ(std::get<std::string>(*s.Attr("net.host.name")), "example.test");
    EXPECT_EQ(std::get<std::int64_t>(*s.Attr("net.host.port")), 8080);
    EXPECT_EQ(std::get<std::string>(*s.Attr("net.sock.peer.addr")), "10.0.0.7");
    EXPECT_EQ(std::get<std::string>(*s.Attr("user_agent.original")), "ua/1");
    // The handler ran with the server span as the current span.
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->GetContext().span_id, s.context.span_id);
    EXPECT_EQ(w.body, "hello");
  }
}

// Each text is used as both the Host value and the peer address, so both must be split by the same
// rules. A bad port costs only the port: "example.test:99999" exceeds 65535 and still yields the
// name. In "fe80::2:80" the last group is not taken for a port, because an address without
// brackets is ambiguous there.
TEST_F(InstrumentationFixture, HostAndPeerAddresses) {
  // host name (empty: no attribute), port (0: no attribute)
  struct {
    const char* given;
    const char* name;
    std::int64_t port;
  } cases[] = {{"example.test:8080", "example.test", 8080},
               {"example.test", "example.test", 0},
               {"[::1]:8443", "::1", 8443},
               {"[::1]", "::1", 0},
               {"::1", "::1", 0},  // a bare IPv6 address has no port
               {"fe80::2:80", "fe80::2:80", 0},
               {"example.test:99999", "example.test", 0},
               {"example.test:8x", "example.test", 0},
               {"example.test:", "example.test", 0},
               {":8080", "", 8080},
               {"", "", 0}};
  for (const auto& c : cases) {
    rec = std::make_shared<RecordingProvider>();
    auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}),
                            "op", Opts());
    FakeWriter w;
    auto r = Req("/");
    r.host = c.given;
    r.remote_addr = c.given;
    h->ServeHTTP(w, r);
    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), 1u);
    for (auto [name_key, port_key] : {std::pair{"net.host.name", "net.host.port"},
                                      std::pair{"net.sock.peer.addr", "net.sock.peer.port"}}) {
      const AttrValue* name = spans[0].Attr(name_key);
      const AttrValue* port = spans[0].Attr(port_key);
      // An empty expected name means that the attribute must be absent, not present with an empty
      // text. Port 0 is treated the same way below.
      if (*c.name) {
        ASSERT_NE(name, nullptr) << c.given << " " << name_key;
        EXPECT_EQ(std::get<std::string>(*name), c.name) << c.given;
      } else {
        EXPECT_EQ(name, nullptr) << c.given << " " << name_key;
      }
      if (c.port) {
        ASSERT_NE(port, nullptr) << c.given << " " << port_key;
        EXPECT_EQ(std::get<std::int64_t>(*port), c.port) << c.given;
      } else {
        EXPECT_EQ(port, nullptr) << c.given << " " << port_key;
      }
    }
  }
}

// What a peer sends is cut to the tracer's value length before it is copied: no text of the
// request reaches the span whole when it is long.
TEST_F(InstrumentationFixture, LongRequestTextsAreCut) {
  // Opts sets no limits, so the default value length is the bound to expect.
  const std::size_t max = SpanLimits::kDefaultValueLength;
  // About a million one-byte characters, so the byte count from size() equals the character count
  // the limit is given in.
  const std::string huge(1 << 20, 'x');
  struct {
    const char* what;
    std::function<void(http::Request&)> make;
  } cases[] = {
      {"target", [&](http::Request& r) { r.request_uri = "/" + huge + "?" + huge; }},
      {"user agent", [&](http::Request& r) { r.header.Set("User-Agent", huge); }},
      {"host", [&](http::Request& r) { r.host = huge + ":80"; }},
      {"forwarded for", [&](http::Request& r) { r.header.Set("X-Forwarded-For", huge); }},
  };
  for (const auto& c : cases) {
    rec = std::make_shared<RecordingProvider>();
    auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op", Opts());
    FakeWriter w;
    auto r = Req("/");
    c.make(r);
    h->ServeHTTP(w, r);
    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), 1u) << c.what;
    // Goes over the span's whole attribute list instead of naming keys, so a text copied into an
    // additional attribute is held to the limit too.
    for (const auto& a : spans[0].attributes) {
      if (const auto* text = std::get_if<std::string>(&a.value))
        EXPECT_LE(text->size(), max) << c.what << " " << a.key.view();
    }
  }
}

TEST_F(InstrumentationFixture, JoinsIncomingTraceParent) {
  auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op", Opts());
  FakeWriter w;
  auto r = Req("/");
  // The fields are version, trace id, parent span id and flags. The new span must keep the trace
  // id and take the third field, 00f067aa0ba902b7, as its parent.
  r.header.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // A trace state in two header lines is one list.
  r.header.Add("tracestate", "congo=t61rcWkgMzE");
  // Add keeps the first tracestate line where Set would replace it. The expected value joins the
  // two with a comma, in the order they were added.
  r.header.Add("tracestate", "rojo=00f067aa0ba902b7");
  h->ServeHTTP(w, r);
  auto s = rec->Find("op: /");
  EXPECT_EQ(Hex(s.context.trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Hex(s.parent), "00f067aa0ba902b7");
  EXPECT_EQ(s.context.trace_state, "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
}

TEST_F(InstrumentationFixture, TracerFromCurrentSpansProvider) {
  // No provider option and none installed: the provider of the span in the request's context.
  auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op",
                          {Name, nullptr, nullptr, nullptr});
  // The outer span comes straight from the recorder and reaches the handler only through the
  // request's context. Finding the server span in rec therefore shows that the provider was taken
  // from that span.
  auto [ctx, outer] = rec->GetTracer("t", "")->Start(Context::Background(), "outer");
  FakeWriter w;
  auto r = Req("/p");
  r.SetContext(ctx);
  h->ServeHTTP(w, r);
  auto s = rec->Find("op: /p");
  EXPECT_EQ(s.parent, outer->GetContext().span_id);
}

TEST(InstrumentationFastPath, CallsHandlerDirectly) {
  // A process-wide tracer provider installed by another test in the same process would turn off
  // the direct call, so the test stops here if there is one.
  ASSERT_FALSE(TracerProviderInstalled());
  http::ResponseWriter* seen = nullptr;
  bool ctx_same = false;
  Context base = WithValue(Context::Background(), std::string("k"), 1);
  auto h = NewHTTPHandler(http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) {
                            seen = &w;
                            // The value under "k" proves that the caller's context arrived. The
                            // span check proves that the valid traceparent set below was not
                            // extracted into it.
                            ctx_same = r.Context().Value(std::string("k")) != nullptr &&
                                       !SpanFromContext(r.Context())->GetContext().IsValid();
                            w.Write("x");
                          }),
                          "op", {Name, nullptr, nullptr, nullptr});
  FakeWriter w;
  auto r = Req("/");
  r.SetContext(base);
  r.header.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  h->ServeHTTP(w, r);
  EXPECT_EQ(seen, &w);  // the very writer: nothing wrapped
  EXPECT_TRUE(ctx_same);
}

// A writer that keeps its own count of what was sent, as the server's does, here starting from
// 10 body bytes that came before the handler.
struct KeepsCount : http::ResponseRecorder {
  // The base class writes first, so the status copied here already reflects this write, and the
  // count grows by what the base reports as written.
  std::size_t Write(std::string_view data) override {
    std::size_t n = ResponseRecorder::Write(data);
    sent.status = status;
    sent.body_bytes += n;
    return n;
  }
  void WriteHeader(int code) override {
    ResponseRecorder::WriteHeader(code);
    sent.status = status;
  }
  const Progress* Sent() const override { return &sent; }
  // Starts at status 0 and 10 body bytes. The instrumentation has to record the growth during a
  // request: the first 4-byte body moves the count from 10 to 14 and must be measured as 4, not
  // 14.
  Progress sent{0, 10};
};

TEST(InstrumentationMetrics, RecordedOnGivenMeterProvider) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
                            w.WriteHeader(404);
                            w.Write("nope");
                          }),
                          "route", {Name, nullptr, nullptr, mp});
  auto r = Req("/x");
  r.method = "BREW";
  r.body = "abc";
  // The status and size as counted on the way through, and as the writer counts them itself.
  FakeWriter counted_here;
  KeepsCount counts_itself;
  // The order matters because both writers feed the same reader. The plain recorder's two requests
  // are collected first, and the second pass then sees the totals of four.
  for (http::ResponseWriter* w : {static_cast<http::ResponseWriter*>(&counted_here),
                                  static_cast<http::ResponseWriter*>(&counts_itself)}) {
    h->ServeHTTP(*w, r);
    h->ServeHTTP(*w, r);
    auto rm = reader->Collect();
    ASSERT_TRUE(rm.has_value());
    ASSERT_EQ(rm->scopes.size(), 1u);
    EXPECT_EQ(rm->scopes[0].scope.name, kHTTPInstrumentationName);
    std::map<std::string, const MetricData*> by;
    for (const auto& m : rm->scopes[0].metrics) by[m.name] = &m;
    const auto* d = by.at("http.server.request.duration");
    // One point means that both writers led to the same attribute set, so the way of counting does
    // not split the series.
    ASSERT_EQ(d->points.size(), 1u);
    EXPECT_EQ(d->points[0].count, w == &counted_here ? 2u : 4u);  // the sums are cumulative
    const auto& attrs = d->points[0].attributes;  // sorted by key
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(std::get<std::string>(attrs[0].value), "_OTHER");
    EXPECT_EQ(std::get<std::string>(attrs[1].value), "route");
    EXPECT_EQ(std::get<std::int64_t>(attrs[2].value), 404);
    // The three-byte body "abc" is counted once per request: 2 × 3 = 6, then 4 × 3 = 12.
    EXPECT_EQ(by.at("http.server.request.size")->points.at(0).value, w == &counted_here ? 6 : 12);
    // "nope" is four bytes, giving 2 × 4 = 8 and then 4 × 4 = 16. The 10 bytes sent beforehand
    // must not show up here.
    EXPECT_EQ(by.at("http.server.response.size")->points.at(0).value, w == &counted_here ? 8 : 16);
  }
  FakeWriter w;

  // Known methods keep their name; others (methods are case-sensitive) count as "_OTHER".
  for (const char* m : {"GET", "DELETE", "GETS", "get", "GE"}) {
    r.method = m;
    h->ServeHTTP(w, r);
  }
  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  std::map<std::string, std::uint64_t> per_method;
  for (const auto& m : rm->scopes[0].metrics) {
    if (m.name != "http.server.request.duration") continue;
    // Adds up the points of each method, since points may differ in other attributes. The first
    // attribute is the method, as in the sorted list checked above.
    for (const auto& p : m.points) per_method[std::get<std::string>(p.attributes[0].value)] += p.count;
  }
  // The reader is cumulative, so "_OTHER" holds the four earlier BREW requests plus GETS, get and
  // GE.
  EXPECT_EQ(per_method, (std::map<std::string, std::uint64_t>{{"DELETE", 1}, {"GET", 1}, {"_OTHER", 4 + 3}}));
}

// The server span lasts as long as the request's recorded duration, by the same clock
// readings: from when the server called its handler when the request carries that time (here
// 30 ms before the wrapper ran), else from when the wrapper ran, until the handler is done.
TEST(InstrumentationMetrics, SpanLastsTheRecordedDuration) {
  using namespace std::chrono_literals;
  // The first case gets its length from the handler's sleep, the second only from the earlier
  // start time, so each source of the duration is tested alone.
  for (auto [since_server, sleep] : {std::pair{0ms, 20ms}, std::pair{30ms, 0ms}}) {
    auto proc = std::make_shared<CollectingProcessor>();
    auto tp = SdkTracerProvider::Make({nullptr, Resource(), {proc}});
    auto reader = std::make_shared<MetricReader>();
    auto mp = SdkMeterProvider::Make(Resource(), {reader});
    auto h = NewHTTPHandler(http::HandlerFunc([sleep](http::ResponseWriter& w, http::Request&) {
                              std::this_thread::sleep_for(sleep);
                              w.Write("done");
                            }),
                            "route", {Name, tp, nullptr, mp});
    FakeWriter w;
    auto r = Req("/x");
    std::int64_t before = NowUnixNano();
    if (since_server > 0ms) {
      // The start is given on the steady clock while spans carry Unix time, so the lower bound is
      // moved back by the same 30 ms.
      r.started = std::chrono::steady_clock::now() - since_server;
      before -= std::chrono::nanoseconds(since_server).count();
    }
    h->ServeHTTP(w, r);
    std::int64_t after = NowUnixNano();
    ASSERT_EQ(proc->ended.size(), 1u);
    const SpanData& s = proc->ended[0];
    // (A millisecond's leeway where the start is worked back from the steady clock.)
    EXPECT_GE(s.start_unix_nano, before - (since_server > 0ms ? 1'000'000 : 0));
    // In the second case this upper bound rules out a span that starts when the wrapper runs,
    // which would be about 30 ms too late.
    EXPECT_LE(s.start_unix_nano, before + 1'000'000);
    EXPECT_LE(s.end_unix_nano, after);
    std::int64_t span_ns = s.end_unix_nano - s.start_unix_nano;
    EXPECT_GE(span_ns, std::chrono::nanoseconds(since_server + sleep).count());
    auto rm = reader->Collect();
    ASSERT_TRUE(rm.has_value());
    const MetricData* d = nullptr;
    for (const auto& m : rm->scopes.at(0).metrics) {
      if (m.name == "http.server.request.duration") d = &m;
    }
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->points.size(), 1u);
    // The histogram is in seconds and the span in nanoseconds: 30,000,000 ns is 0.03. The
    // tolerance of 10 ns leaves room for rounding but hardly for a second pair of clock readings.
    EXPECT_NEAR(d->points[0].sum, static_cast<double>(span_ns) / 1e9, 1e-8);
  }
}

}  // namespace
}  // namespace platform::otel

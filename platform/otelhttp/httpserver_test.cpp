#include "platform/otelhttp/httpserver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/http/httptest.hpp"
#include "platform/otel/metric_sdk.hpp"
#include "platform/otel/recorder.hpp"
#include "platform/otel/sdk.hpp"
#include "platform/proctest/conn.hpp"

namespace platform::otelhttp {
namespace {

using namespace otel;

using FakeWriter = http::ResponseRecorder;

http::Request Req(std::string target) {
  http::Request r;
  r.method = "GET";
  r.request_uri = std::move(target);
  r.host = "example.test:8080";
  r.remote_addr = "10.0.0.7:5555";
  r.header.Set("User-Agent", "ua/1");
  return r;
}

std::string Name(std::string_view op, const http::Request& r) {
  return std::string(op) + ": " + r.request_uri;
}

struct InstrumentationFixture : ::testing::Test {
  std::shared_ptr<RecordingProvider> rec = std::make_shared<RecordingProvider>();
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
  } cases[] = {{0, StatusCode::kUnset},   {404, StatusCode::kUnset}, {500, StatusCode::kError},
               {503, StatusCode::kError}, {99, StatusCode::kError},  {302, StatusCode::kUnset}};
  for (const auto& c : cases) {
    rec = std::make_shared<RecordingProvider>();
    std::shared_ptr<Span> inside;
    auto h = NewHTTPHandler(http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) {
                              inside = SpanFromContext(r.Context());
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
    EXPECT_EQ(std::get<std::int64_t>(*s.Attr("http.response.status_code")), c.code ? c.code : 200);
    EXPECT_EQ(std::get<std::int64_t>(*s.Attr("http.response.body.size")), 5);
    EXPECT_EQ(s.Attr("http.request.body.size"), nullptr);  // no body
    EXPECT_EQ(std::get<std::string>(*s.Attr("http.request.method")), "GET");
    EXPECT_EQ(std::get<std::string>(*s.Attr("url.scheme")), "http");
    EXPECT_EQ(std::get<std::string>(*s.Attr("url.path")), "/op/x");
    EXPECT_EQ(std::get<std::string>(*s.Attr("url.query")), "n=2");
    EXPECT_EQ(std::get<std::string>(*s.Attr("server.address")), "example.test");
    EXPECT_EQ(std::get<std::int64_t>(*s.Attr("server.port")), 8080);
    EXPECT_EQ(std::get<std::string>(*s.Attr("network.peer.address")), "10.0.0.7");
    EXPECT_EQ(std::get<std::int64_t>(*s.Attr("network.peer.port")), 5555);
    EXPECT_EQ(std::get<std::string>(*s.Attr("client.address")), "10.0.0.7");
    EXPECT_EQ(std::get<std::string>(*s.Attr("user_agent.original")), "ua/1");
    EXPECT_EQ(std::get<std::string>(*s.Attr("network.protocol.version")), "1.1");
    if (c.want == StatusCode::kError) {
      EXPECT_EQ(std::get<std::string>(*s.Attr("error.type")), std::to_string(c.code)) << c.code;
    } else {
      EXPECT_EQ(s.Attr("error.type"), nullptr) << c.code;
    }
    // The handler ran with the server span as the current span.
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->GetContext().span_id, s.context.span_id);
    EXPECT_EQ(w.body, "hello");
  }
}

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
    auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op",
                            Opts());
    FakeWriter w;
    auto r = Req("/");
    r.host = c.given;
    r.remote_addr = c.given;
    h->ServeHTTP(w, r);
    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), 1u);
    for (auto [name_key, port_key] : {std::pair{"server.address", "server.port"},
                                      std::pair{"network.peer.address", "network.peer.port"}}) {
      const AttrValue* name = spans[0].Attr(name_key);
      const AttrValue* port = spans[0].Attr(port_key);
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

// The attributes that depend on what the request holds.
TEST_F(InstrumentationFixture, RequestAttributesByRequest) {
  struct {
    const char* what;
    std::function<void(http::Request&)> make;
    const char* key;
    std::optional<AttrValue> want;  // nullopt: no such attribute
  } cases[] = {
      {"unknown method", [](http::Request& r) { r.method = "BREW"; }, "http.request.method",
       std::string("_OTHER")},
      {"its original", [](http::Request& r) { r.method = "BREW"; }, "http.request.method_original",
       std::string("BREW")},
      {"known method", [](http::Request&) {}, "http.request.method_original", std::nullopt},
      {"no query", [](http::Request& r) { r.request_uri = "/a/b"; }, "url.query", std::nullopt},
      {"absolute form",
       [](http::Request& r) {
         r.request_uri = "http://example.test/abs?q=1";
         r.url.raw_path = "/abs";
         r.url.raw_query = "q=1";
       },
       "url.path", std::string("/abs")},
      {"forwarded",
       [](http::Request& r) { r.header.Set("X-Forwarded-For", " 192.0.2.1 , 10.0.0.1"); },
       "client.address", std::string("192.0.2.1")},
      {"HTTP/1.0", [](http::Request& r) { r.proto_minor = 0; }, "network.protocol.version",
       std::string("1.0")},
      {"HTTP/2", [](http::Request& r) { r.proto_major = 2, r.proto_minor = 0; },
       "network.protocol.version", std::string("2")},
      {"a body", [](http::Request& r) { r.body = "abc"; }, "http.request.body.size",
       std::int64_t{3}},
  };
  for (const auto& c : cases) {
    rec = std::make_shared<RecordingProvider>();
    auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op",
                            Opts());
    FakeWriter w;
    auto r = Req("/");
    r.proto_major = 1;
    r.proto_minor = 1;
    c.make(r);
    h->ServeHTTP(w, r);
    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), 1u) << c.what;
    const AttrValue* got = spans[0].Attr(c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(*got, *c.want) << c.what;
    }
  }
}

// The route given is the span's "http.route", whatever the request's path; none without one.
TEST_F(InstrumentationFixture, RouteWhenGiven) {
  for (std::string route : {"/mailadm/", ""}) {
    rec = std::make_shared<RecordingProvider>();
    HTTPServerOptions o = Opts();
    o.route = route;
    auto h =
        NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op", o);
    FakeWriter w;
    auto r = Req("/mailadm/clicked?times=1");
    h->ServeHTTP(w, r);
    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), 1u);
    const AttrValue* got = spans[0].Attr("http.route");
    if (route.empty()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::get<std::string>(*got), route);
      EXPECT_EQ(spans[0].name, "op: /mailadm/clicked?times=1");  // the name stays as it was
    }
  }
}

// What a peer sends is cut to the tracer's value length before it is copied: no text of the
// request reaches the span whole when it is long.
TEST_F(InstrumentationFixture, LongRequestTextsAreCut) {
  const std::size_t max = SpanLimits::kDefaultValueLength;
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
    auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op",
                            Opts());
    FakeWriter w;
    auto r = Req("/");
    c.make(r);
    h->ServeHTTP(w, r);
    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), 1u) << c.what;
    for (const auto& a : spans[0].attributes) {
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        EXPECT_LE(text->size(), max) << c.what << " " << a.key.view();
      }
    }
  }
}

TEST_F(InstrumentationFixture, JoinsIncomingTraceParent) {
  auto h =
      NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}), "op", Opts());
  FakeWriter w;
  auto r = Req("/");
  r.header.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // A trace state in two header lines is one list.
  r.header.Add("tracestate", "congo=t61rcWkgMzE");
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
                          {Name, nullptr, nullptr, nullptr, {}});
  auto [ctx, outer] = rec->GetTracer("t", "")->Start(Context::Background(), "outer");
  FakeWriter w;
  auto r = Req("/p");
  r.SetContext(ctx);
  h->ServeHTTP(w, r);
  auto s = rec->Find("op: /p");
  EXPECT_EQ(s.parent, outer->GetContext().span_id);
}

TEST(InstrumentationFastPath, CallsHandlerDirectly) {
  ASSERT_FALSE(TracerProviderInstalled());
  http::ResponseWriter* seen = nullptr;
  bool ctx_same = false;
  Context base = WithValue(Context::Background(), std::string("k"), 1);
  auto h = NewHTTPHandler(http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) {
                            seen = &w;
                            ctx_same = r.Context().Value(std::string("k")) != nullptr &&
                                       !SpanFromContext(r.Context())->GetContext().IsValid();
                            w.Write("x");
                          }),
                          "op", {Name, nullptr, nullptr, nullptr, {}});
  FakeWriter w;
  auto r = Req("/");
  r.SetContext(base);
  r.header.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  h->ServeHTTP(w, r);
  EXPECT_EQ(seen, &w);  // the very writer: nothing wrapped
  EXPECT_TRUE(ctx_same);
}

// A server's request context is made when first asked for. Measuring a request does not ask
// (it would cost more than the measuring); a handler that asks gets the one context made.
TEST(InstrumentationMetrics, LeavesTheRequestContextUnmadeUnlessAsked) {
  struct CountingMaker : http::Request::ContextMaker {
    Context MakeContext() override {
      ++made;
      return WithValue(Context::Background(), std::string("k"), 1);
    }
    int made = 0;
  };
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  for (bool handler_asks : {false, true}) {
    bool saw_value = false;
    auto h = NewHTTPHandler(http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) {
                              if (handler_asks) {
                                saw_value = r.Context().Value(std::string("k")) != nullptr;
                              }
                              w.Write("x");
                            }),
                            "route", {Name, nullptr, nullptr, mp, {}});
    CountingMaker maker;
    auto r = Req("/x");
    r.SetContextMaker(&maker);
    FakeWriter w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(maker.made, handler_asks ? 1 : 0);
    EXPECT_EQ(saw_value, handler_asks);
  }
  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  ASSERT_EQ(rm->scopes.size(), 1u);
  bool recorded = false;
  for (const auto& m : rm->scopes[0].metrics) {
    if (m.name == "http.server.request.duration") recorded = m.points.at(0).count == 2;
  }
  EXPECT_TRUE(recorded);  // both requests measured
}

// A writer that keeps its own count of what was sent, as the server's does, here starting from
// 10 body bytes that came before the handler.
struct KeepsCount : http::ResponseRecorder {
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
  Progress sent{0, 10};
};

TEST(InstrumentationMetrics, RecordedOnGivenMeterProvider) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
                            w.WriteHeader(404);
                            w.Write("nope");
                          }),
                          "route", {Name, nullptr, nullptr, mp, {}});
  auto r = Req("/x");
  r.method = "BREW";
  r.body = "abc";
  // The status and size as counted on the way through, and as the writer counts them itself.
  FakeWriter counted_here;
  KeepsCount counts_itself;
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
    ASSERT_EQ(d->points.size(), 1u);
    EXPECT_EQ(d->points[0].count, w == &counted_here ? 2u : 4u);  // the sums are cumulative
    const auto& attrs = d->points[0].attributes;                  // sorted by key
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0].key, "http.request.method");
    EXPECT_EQ(std::get<std::string>(attrs[0].value), "_OTHER");
    EXPECT_EQ(attrs[1].key, "http.response.status_code");
    EXPECT_EQ(std::get<std::int64_t>(attrs[1].value), 404);
    EXPECT_EQ(attrs[2].key, "url.scheme");
    EXPECT_EQ(std::get<std::string>(attrs[2].value), "http");
    EXPECT_EQ(by.at("http.server.request.body.size")->points.at(0).sum,
              w == &counted_here ? 6 : 12);
    EXPECT_EQ(by.at("http.server.response.body.size")->points.at(0).sum,
              w == &counted_here ? 8 : 16);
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
    for (const auto& p : m.points)
      per_method[std::get<std::string>(p.attributes[0].value)] += p.count;
  }
  EXPECT_EQ(per_method,
            (std::map<std::string, std::uint64_t>{{"DELETE", 1}, {"GET", 1}, {"_OTHER", 4 + 3}}));
}

// The server span lasts as long as the request's recorded duration, by the same clock
// readings: from when the server received the head when the request carries that time, else
// from when the server called its handler, else from when the wrapper ran, until the handler
// is done.
TEST(InstrumentationMetrics, SpanLastsTheRecordedDuration) {
  using namespace std::chrono_literals;
  struct {
    std::chrono::milliseconds received_ago, started_ago, sleep;
  } cases[] = {{0ms, 0ms, 20ms}, {0ms, 30ms, 0ms}, {50ms, 30ms, 0ms}};
  for (auto [received_ago, started_ago, sleep] : cases) {
    // The earliest time the request carries, before the wrapper ran.
    auto since_server = std::max(received_ago, started_ago);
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
    // The steady reading the request's times are taken from, bracketed by wall readings.
    std::int64_t first = NowUnixNano();
    auto now = std::chrono::steady_clock::now();
    std::int64_t second = NowUnixNano();
    if (received_ago > 0ms) r.received = now - received_ago;
    if (started_ago > 0ms) r.started = now - started_ago;
    const std::int64_t since_ns = std::chrono::nanoseconds(since_server).count();
    h->ServeHTTP(w, r);
    std::int64_t after = NowUnixNano();
    ASSERT_EQ(proc->ended.size(), 1u);
    const SpanData& s = proc->ended[0];
    // (A millisecond's leeway where a time is worked back from the steady clock, and for the
    // end, which is the start plus a steady duration: the two clocks are read apart.)
    constexpr std::int64_t kLeeway = 1'000'000;
    if (since_server > 0ms) {
      EXPECT_GE(s.start_unix_nano, first - since_ns - kLeeway);
      EXPECT_LE(s.start_unix_nano, second - since_ns + kLeeway);
    } else {
      EXPECT_GE(s.start_unix_nano, second - kLeeway);  // when the wrapper ran
      EXPECT_LE(s.start_unix_nano, after);
    }
    EXPECT_LE(s.end_unix_nano, after + kLeeway);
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
    EXPECT_NEAR(d->points[0].sum, static_cast<double>(span_ns) / 1e9, 1e-8);
  }
}

// A request counts as active while its handler runs, under its method.
TEST(InstrumentationMetrics, ActiveRequests) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  auto active = [&] {
    std::map<std::string, std::int64_t> by;
    auto rm = reader->Collect();
    EXPECT_TRUE(rm.has_value());
    for (const auto& m : rm->scopes.at(0).metrics) {
      if (m.name != "http.server.active_requests") continue;
      for (const auto& p : m.points) by[std::get<std::string>(p.attributes.at(0).value)] += p.value;
    }
    return by;
  };
  std::map<std::string, std::int64_t> during;
  for (bool traced : {false, true}) {
    HTTPServerOptions o{Name, nullptr, nullptr, mp, {}};
    if (traced) o.tracer_provider = std::make_shared<RecordingProvider>();
    auto h = NewHTTPHandler(
        http::HandlerFunc([&](http::ResponseWriter&, http::Request&) { during = active(); }),
        "route", o);
    for (const char* method : {"GET", "BREW"}) {
      FakeWriter w;
      auto r = Req("/x");
      r.method = method;
      h->ServeHTTP(w, r);
      EXPECT_EQ(during[method == std::string("GET") ? "GET" : "_OTHER"], 1) << method << traced;
    }
    EXPECT_EQ(active(), (std::map<std::string, std::int64_t>{{"GET", 0}, {"_OTHER", 0}})) << traced;
  }
}

// Latencies of this service fall in buckets of their own (a 5 ms first bucket held them all),
// and a server error is labelled with its "error.type".
TEST(InstrumentationMetrics, DurationBucketsAndErrorLabel) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  int code = 200;
  auto h = NewHTTPHandler(
      http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) { w.WriteHeader(code); }),
      "route", {Name, nullptr, nullptr, mp, {}});
  using namespace std::chrono_literals;
  for (std::chrono::microseconds took : {150us, 300us, 2000us}) {
    FakeWriter w;
    auto r = Req("/x");
    r.started = std::chrono::steady_clock::now() - took;  // as if the server began that long ago
    h->ServeHTTP(w, r);
  }
  code = 503;
  FakeWriter w;
  auto r = Req("/x");
  h->ServeHTTP(w, r);
  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  for (const auto& m : rm->scopes.at(0).metrics) {
    if (m.name != "http.server.request.duration") continue;
    ASSERT_EQ(m.points.size(), 2u);
    for (const auto& p : m.points) {
      if (p.attributes.front().key == "error.type") {  // keys sort it first
        EXPECT_EQ(std::get<std::string>(p.attributes.front().value), "503");
        EXPECT_EQ(p.count, 1u);
        continue;
      }
      // From 100 us or less, finely enough below 5 ms that this service's latencies are told
      // apart: no two bounds there more than 1.5 times apart.
      ASSERT_GE(p.bounds.size(), 2u);
      EXPECT_LE(p.bounds.front(), 0.0001);
      for (std::size_t i = 1; i < p.bounds.size() && p.bounds[i] <= 0.005; ++i)
        EXPECT_LE(p.bounds[i], p.bounds[i - 1] * 1.5 + 1e-12) << p.bounds[i];
      EXPECT_EQ(p.count, 3u);
      EXPECT_EQ(p.bucket_counts.front(), 0u);  // none took as little as the first bound
    }
  }
}

// A handler that throws leaves nothing behind: the exception goes on to the server, the span
// ends with an error status naming the exception, the request's context is the caller's again,
// and the request counts as served, under an "error.type" of its own and without a status code.
TEST(InstrumentationGuards, HandlerThatThrows) {
  for (bool traced : {false, true}) {
    auto reader = std::make_shared<MetricReader>();
    auto mp = SdkMeterProvider::Make(Resource(), {reader});
    auto rec = std::make_shared<RecordingProvider>();
    HTTPServerOptions o{Name, nullptr, nullptr, mp, {}};
    if (traced) o.tracer_provider = rec;
    auto h = NewHTTPHandler(http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
                              w.Write("half");
                              throw std::runtime_error("handler failed");
                            }),
                            "route", o);
    FakeWriter w;
    auto r = Req("/x");
    EXPECT_THROW(h->ServeHTTP(w, r), std::runtime_error) << traced;
    EXPECT_FALSE(HasValidSpan(r.Context())) << traced;

    auto rm = reader->Collect();
    ASSERT_TRUE(rm.has_value());
    std::int64_t active = -1;
    std::uint64_t timed = 0;
    for (const auto& m : rm->scopes.at(0).metrics) {
      for (const auto& p : m.points) {
        if (m.name == "http.server.active_requests") active = p.value;
        if (m.name != "http.server.request.duration") continue;
        timed += p.count;
        ASSERT_EQ(p.attributes.front().key, "error.type");
        EXPECT_EQ(std::get<std::string>(p.attributes.front().value), "_OTHER");
        for (const auto& a : p.attributes) EXPECT_NE(a.key, "http.response.status_code");
      }
    }
    EXPECT_EQ(active, 0) << traced;
    EXPECT_EQ(timed, 1u) << traced;

    auto spans = rec->Spans();
    ASSERT_EQ(spans.size(), traced ? 1u : 0u);
    if (!traced) continue;
    const auto& s = spans[0];
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.status, StatusCode::kError);
    EXPECT_EQ(s.status_description, "handler failed");
    ASSERT_NE(s.Attr("error.type"), nullptr);
    EXPECT_EQ(std::get<std::string>(*s.Attr("error.type")), "std::runtime_error");
    EXPECT_EQ(s.Attr("http.response.status_code"), nullptr);
  }
}

// The labels of a point as "key=value" texts joined by blanks, in key order.
std::string Labels(const DataPoint& p) {
  std::string out;
  for (const Attribute& a : p.attributes) {
    if (!out.empty()) out += ' ';
    out += std::string(a.key.view()) + "=";
    if (const auto* text = std::get_if<std::string>(&a.value)) {
      out += *text;
    } else if (const auto* n = std::get_if<std::int64_t>(&a.value)) {
      out += std::to_string(*n);
    }
  }
  return out;
}

// The answers a server writes itself reach the request metrics, labelled as a handler's are:
// the method as far as it was read ("_OTHER" otherwise), the status, and "error.type" for a 5xx
// alone; the duration runs from the head's first byte, the response body is the answer's, and
// no request body is counted for a request that was never read whole.
TEST(OwnAnswerMetrics, ServerWrittenErrorsAreCounted) {
  using namespace std::chrono_literals;
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  http::ServerOptions o;
  o.deadlines.head = 200ms;
  o.own_answers = NewOwnAnswerMetrics(mp);
  http::Server server(
      "127.0.0.1:0",
      http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); }), o);
  ASSERT_FALSE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  std::string many_fields = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i <= 100; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* labels;  // of its duration point
    std::size_t body;    // of the answer
  } cases[] = {
      {"malformed field", "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", 400,
       "http.request.method=GET http.response.status_code=400 url.scheme=http", 15},
      {"request line unread", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "http.request.method=_OTHER http.response.status_code=400 url.scheme=http", 15},
      {"unknown method", "PROPFIND / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", 400,
       "http.request.method=_OTHER http.response.status_code=400 url.scheme=http", 15},
      {"too many fields", many_fields + "\r\n", 431,
       "http.request.method=GET http.response.status_code=431 url.scheme=http", 35},
      {"head cut short", "HEAD / HTTP/1.1\r\nHost: h\r\nAcc", 408,
       "http.request.method=HEAD http.response.status_code=408 url.scheme=http", 0},
      {"version", "GET / HTTP/2.0\r\n\r\n", 505,
       "error.type=505 http.request.method=GET http.response.status_code=505 url.scheme=http", 30},
  };
  for (const Case& c : cases) {
    proctest::Conn conn("127.0.0.1", server.Port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    // The server reports an answer before it closes the connection.
    std::string answer;
    ASSERT_TRUE(conn.ReadUntilClose(5s, &answer)) << c.name;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << c.name << ": " << answer;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server.Shutdown(ctx));
  cancel();
  EXPECT_EQ(serving.get(), ErrServerClosed);

  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  ASSERT_EQ(rm->scopes.size(), 1u);
  std::map<std::string, const DataPoint*> duration, response_body;
  for (const auto& m : rm->scopes[0].metrics) {
    for (const auto& p : m.points) {
      if (m.name == "http.server.request.body.size") {
        EXPECT_EQ(p.count, 0u) << Labels(p);
      }
    }
    for (const auto& p : m.points) {
      if (m.name == "http.server.request.duration") duration[Labels(p)] = &p;
      if (m.name == "http.server.response.body.size") response_body[Labels(p)] = &p;
    }
  }
  std::map<std::string, std::uint64_t> want_counts;
  for (const Case& c : cases) ++want_counts[c.labels];
  for (const Case& c : cases) {
    ASSERT_TRUE(duration.contains(c.labels)) << c.name << ": " << c.labels;
    EXPECT_EQ(duration[c.labels]->count, want_counts[c.labels]) << c.name;
    ASSERT_TRUE(response_body.contains(c.labels)) << c.name;
    EXPECT_EQ(response_body[c.labels]->sum, static_cast<double>(c.body * want_counts[c.labels]))
        << c.name;
  }
  EXPECT_EQ(duration.size(), want_counts.size());
  // The time-out is timed from the head's first byte: about the whole deadline (its ticks are
  // 100 ms apart).
  EXPECT_GE(duration["http.request.method=HEAD http.response.status_code=408 url.scheme=http"]->sum,
            0.1);
}

// Instrumentation made before the process-wide meter provider is installed still records on it
// once it is: the handler's metrics do not depend on the order of start-up. (Installs a
// process-wide provider: last in this file.)
TEST(InstrumentationMetrics, ProviderInstalledAfterTheHandlerWasMade) {
  auto h = NewHTTPHandler(
      http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { w.Write("x"); }), "route",
      {Name, nullptr, nullptr, nullptr, {}});
  FakeWriter before;
  auto r = Req("/x");
  h->ServeHTTP(before, r);  // nothing installed: nothing to record
  auto reader = std::make_shared<MetricReader>();
  SetMeterProvider(SdkMeterProvider::Make(Resource(), {reader}));
  FakeWriter after;
  h->ServeHTTP(after, r);
  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  ASSERT_EQ(rm->scopes.size(), 1u);
  std::uint64_t count = 0;
  for (const auto& m : rm->scopes[0].metrics) {
    if (m.name == "http.server.request.duration") count += m.points.at(0).count;
  }
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace platform::otelhttp

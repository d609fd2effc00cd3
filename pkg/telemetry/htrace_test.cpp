#include "pkg/telemetry/htrace.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/lg/lg.hpp"
#include "platform/http/servemux.hpp"
#include "platform/otel/recorder.hpp"
#include "platform/otel/sdk.hpp"

namespace kelvane::lg {
namespace {

namespace http = platform::http;
namespace otel = platform::otel;

struct Writer : http::ResponseWriter {
  http::Header h;
  int code = 0;
  std::string body;
  http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    if (!code) code = c;
  }
  std::size_t Write(std::string_view d) override {
    if (!code) code = 200;
    body.append(d);
    return d.size();
  }
};

http::Request Get(std::string target) {
  http::Request r;
  r.method = "GET";
  r.request_uri = target;
  auto q = target.find('?');
  r.url.path = r.url.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.url.raw_query = target.substr(q + 1);
  return r;
}

// Answers with a status from the query ("code=503"), a header and a body; opens a child span.
http::HandlerPtr App() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
    auto [ctx, span] = Span(r.Context());
    span->End();
    w.Header().Set("X-App", "1");
    int code = 200;
    auto query = r.url.Query();  // Get gives a view into it
    if (auto c = query.Get("code"); !c.empty()) code = std::stoi(std::string(c));
    w.WriteHeader(code);
    w.Write("path=" + r.url.path);
  });
}

// Both phases share the process-wide provider, so they run in this order in one test.
TEST(HtraceTest, OffThenOn) {
  // Tracing off: the response is the bare handler's, byte for byte.
  ASSERT_FALSE(otel::TracerProviderInstalled());
  for (const char* target : {"/mailadm/clicked?n=2", "/mailadm/?code=503"}) {
    Writer bare, wrapped;
    auto r1 = Get(target), r2 = Get(target);
    App()->ServeHTTP(bare, r1);
    Htrace(App(), "mailadm")->ServeHTTP(wrapped, r2);
    EXPECT_EQ(bare.code, wrapped.code);
    EXPECT_EQ(bare.body, wrapped.body);
    EXPECT_TRUE(std::ranges::equal(bare.h.Fields(), wrapped.h.Fields()));
  }

  auto rec = std::make_shared<otel::RecordingProvider>();
  otel::SetTracerProvider(rec);
  otel::SetTextMapPropagator(std::make_shared<otel::TraceContextPropagator>());
  auto mailadm = Htrace(App(), "mailadm", "/mailadm/");
  auto assets = Htrace(http::StripPrefix("/", App()), "mailadm-assets");

  struct {
    http::HandlerPtr h;
    std::string target;
    std::string name;
    otel::StatusCode status;
  } cases[] = {
      {mailadm, "/mailadm/clicked?n=2", "mailadm: /mailadm/clicked?n=2", otel::StatusCode::kUnset},
      {assets, "/favicon.ico", "mailadm-assets: /favicon.ico", otel::StatusCode::kUnset},
      {mailadm, "/mailadm/?code=404", "mailadm: /mailadm/?code=404", otel::StatusCode::kUnset},
      {mailadm, "/mailadm/?code=500", "mailadm: /mailadm/?code=500", otel::StatusCode::kError},
      // A long target is cut where the tracer cuts names, without copying it whole.
      {mailadm, "/mailadm/?x=" + std::string(1 << 20, 'x'),
       ("mailadm: /mailadm/?x=" + std::string(1000, 'x'))
           .substr(0, otel::SpanLimits::kDefaultValueLength),
       otel::StatusCode::kUnset},
  };
  for (const auto& c : cases) {
    Writer w;
    auto r = Get(c.target);
    c.h->ServeHTTP(w, r);
    auto s = rec->Find(c.name);
    ASSERT_TRUE(s.ended) << c.name;
    EXPECT_EQ(s.kind, otel::SpanKind::kServer);
    EXPECT_EQ(s.status, c.status) << c.name;
    // The handler's own span is a child of the server span.
    bool child = false;
    for (const auto& x : rec->Spans()) child = child || (x.parent == s.context.span_id && x.ended);
    EXPECT_TRUE(child) << c.name;
  }
  EXPECT_EQ(rec->Find("mailadm-assets: /favicon.ico").Attr("url.path") != nullptr, true);
  // The route mounted at, where one was given.
  const otel::RecordedSpan clicked = rec->Find("mailadm: /mailadm/clicked?n=2");
  const otel::AttrValue* route = clicked.Attr("http.route");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(std::get<std::string>(*route), "/mailadm/");
  EXPECT_EQ(rec->Find("mailadm-assets: /favicon.ico").Attr("http.route"), nullptr);

  // An incoming traceparent is joined.
  Writer w;
  auto r = Get("/mailadm/joined");
  r.header.Set("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  mailadm->ServeHTTP(w, r);
  auto joined = rec->Find("mailadm: /mailadm/joined");
  EXPECT_EQ(otel::Hex(joined.context.trace_id), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(otel::Hex(joined.parent), "b7ad6b7169203331");
}

}  // namespace
}  // namespace kelvane::lg

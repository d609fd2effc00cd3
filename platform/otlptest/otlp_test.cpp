#include "platform/otel/otlp.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/otel/gzip.hpp"
#include "platform/otlptest/receiver.hpp"
#include "proto/otlp_trace.pb.h"

namespace platform::otel {
namespace {

using namespace std::chrono_literals;
namespace pb = ::opentelemetry::proto::trace::v1;

struct EnvGuard {
  std::vector<std::string> names;
  void Set(const std::string& k, const std::string& v) {
    setenv(k.c_str(), v.c_str(), 1);
    names.push_back(k);
  }
  ~EnvGuard() {
    for (auto& n : names) unsetenv(n.c_str());
  }
};

TEST(OTLPConfigTest, EnvironmentThenOptions) {
  {
    auto cfg = LoadOTLPConfig({WithInsecure(), WithEndpoint("collector:4999")});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->host, "collector");
    EXPECT_EQ(cfg->port, "4999");
    EXPECT_EQ(cfg->path, "/v1/traces");
    EXPECT_EQ(cfg->timeout, 10s);
    EXPECT_FALSE(cfg->gzip);
  }
  EnvGuard env;
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "https://envhost:1234/base/");
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "api-key=se%20cret,x=1");
  env.Set("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500");
  env.Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  {
    // The program's options win over the endpoint and scheme; the rest comes from the env.
    auto cfg = LoadOTLPConfig({WithInsecure(), WithEndpoint("[::1]")});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->host, "::1");
    EXPECT_EQ(cfg->port, "4318");
    EXPECT_EQ(cfg->path, "/base/v1/traces");
    EXPECT_EQ(cfg->headers.at("api-key"), "se cret");
    EXPECT_EQ(cfg->timeout, 2500ms);
    EXPECT_TRUE(cfg->gzip);
  }
  // Without the insecure option the https scheme of the environment stays: no TLS here.
  EXPECT_FALSE(LoadOTLPConfig({WithEndpoint("h:1")}).has_value());
  env.Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:9/custom");
  {
    auto cfg = LoadOTLPConfig({});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->host, "t");
    EXPECT_EQ(cfg->path, "/custom");
  }
  for (const char* bad : {"", "h:", "h:x", "h:70000", "http://h:1", "[::1"}) {
    EXPECT_FALSE(LoadOTLPConfig({WithInsecure(), WithEndpoint(bad)}).has_value()) << bad;
  }
}

SpanData Sample(const std::shared_ptr<const Resource>& res, std::string name) {
  SpanData d;
  d.name = std::move(name);
  d.kind = SpanKind::kServer;
  d.context.trace_id = NewTraceId();
  d.context.span_id = NewSpanId();
  d.context.flags = 1;
  d.parent_span_id = NewSpanId();
  d.start_unix_nano = 1000;
  d.end_unix_nano = 2000;
  d.attributes = {{"s", std::string("v")}, {"i", std::int64_t{7}}, {"b", true}, {"d", 0.5}};
  d.events.push_back({"ev", 1500, {}});
  d.status = StatusCode::kError;
  d.scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{"scope", "1"});
  d.resource = res;
  return d;
}

TEST(OTLPEncodeTest, GroupsByResourceAndScope) {
  auto res = std::make_shared<const Resource>(Attributes{{"service.name", std::string("svc")}});
  auto a = Sample(res, "a");
  auto b = Sample(res, "b");
  b.scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{"other", ""});
  pb::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(EncodeTraces({a, b, Sample(res, "c")})));
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  ASSERT_EQ(rs.resource().attributes_size(), 1);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  ASSERT_EQ(rs.scope_spans_size(), 2);
  EXPECT_EQ(rs.scope_spans(0).spans_size(), 2);
  const auto& s = rs.scope_spans(0).spans(0);
  EXPECT_EQ(s.name(), "a");
  EXPECT_EQ(s.kind(), pb::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(s.trace_id(),
            std::string(reinterpret_cast<const char*>(a.context.trace_id.data()), 16));
  EXPECT_EQ(s.parent_span_id().size(), 8u);
  EXPECT_EQ(s.start_time_unix_nano(), 1000u);
  EXPECT_EQ(s.attributes(1).value().int_value(), 7);
  EXPECT_TRUE(s.attributes(2).value().bool_value());
  EXPECT_EQ(s.attributes(3).value().double_value(), 0.5);
  EXPECT_EQ(s.events(0).name(), "ev");
  EXPECT_EQ(s.status().code(), pb::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.flags(), 1u);
}

// What the classes generated from the same .proto make of spans: the reference for the bytes.
std::string Reference(const std::vector<SpanData>& spans) {
  auto fill = [](google::protobuf::RepeatedPtrField<pb::KeyValue>* out, const Attributes& attrs) {
    for (const auto& a : attrs) {
      auto* kv = out->Add();
      kv->set_key(a.key.str());
      auto* v = kv->mutable_value();
      switch (a.value.index()) {
        case 0:
          v->set_string_value(std::get<std::string>(a.value));
          break;
        case 1:
          v->set_int_value(std::get<std::int64_t>(a.value));
          break;
        case 2:
          v->set_bool_value(std::get<bool>(a.value));
          break;
        default:
          v->set_double_value(std::get<double>(a.value));
          break;
      }
    }
  };
  auto bytes = [](const auto& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
  };
  pb::ExportTraceServiceRequest req;
  std::vector<std::pair<const Resource*, pb::ResourceSpans*>> by_resource;
  std::vector<std::pair<std::pair<pb::ResourceSpans*, std::string>, pb::ScopeSpans*>> by_scope;
  for (const auto& s : spans) {
    pb::ResourceSpans* rs = nullptr;
    for (auto& [r, p] : by_resource)
      if (r == s.resource.get()) rs = p;
    if (rs == nullptr) {
      rs = req.add_resource_spans();
      if (s.resource) fill(rs->mutable_resource()->mutable_attributes(), s.resource->attributes());
      by_resource.emplace_back(s.resource.get(), rs);
    }
    std::string scope_key =
        s.scope ? s.scope->name + '\0' + s.scope->version : std::string(1, '\0');
    pb::ScopeSpans* ss = nullptr;
    for (auto& [k, p] : by_scope)
      if (k.first == rs && k.second == scope_key) ss = p;
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(s.scope ? s.scope->name : "");
      ss->mutable_scope()->set_version(s.scope ? s.scope->version : "");
      by_scope.push_back({{rs, scope_key}, ss});
    }
    pb::Span* p = ss->add_spans();
    p->set_trace_id(bytes(s.context.trace_id));
    p->set_span_id(bytes(s.context.span_id));
    p->set_trace_state(s.context.trace_state);
    if (s.parent_span_id != SpanId{}) p->set_parent_span_id(bytes(s.parent_span_id));
    p->set_name(s.name);
    p->set_kind(static_cast<pb::Span::SpanKind>(static_cast<int>(s.kind)));
    p->set_start_time_unix_nano(static_cast<std::uint64_t>(s.start_unix_nano));
    p->set_end_time_unix_nano(static_cast<std::uint64_t>(s.end_unix_nano));
    fill(p->mutable_attributes(), s.attributes);
    for (const auto& e : s.events) {
      auto* pe = p->add_events();
      pe->set_time_unix_nano(static_cast<std::uint64_t>(e.time_unix_nano));
      pe->set_name(e.name);
      fill(pe->mutable_attributes(), e.attributes);
    }
    if (s.status != StatusCode::kUnset) {
      p->mutable_status()->set_code(
          static_cast<pb::Status::StatusCode>(static_cast<int>(s.status)));
      p->mutable_status()->set_message(s.status_description);
    }
    p->set_flags(s.context.flags);
  }
  return req.SerializeAsString();
}

// Byte for byte what the generated classes write, over spans that use every field, defaults
// left out, several resources and scopes (also none), and values of every kind and size.
TEST(OTLPEncodeTest, SameBytesAsTheGeneratedClasses) {
  auto res = std::make_shared<const Resource>(Attributes{{"service.name", std::string("svc")}});
  auto other = std::make_shared<const Resource>(Attributes{{"k", std::int64_t{-1}}, {"", false}});
  std::vector<SpanData> spans;
  spans.push_back(Sample(res, "plain"));
  SpanData bare;           // every field at its default but the ids
  bare.kind = SpanKind{};  // unspecified: left out
  bare.context.trace_id = NewTraceId();
  bare.context.span_id = NewSpanId();
  spans.push_back(bare);
  SpanData full = Sample(other, std::string(300, 'n'));  // a length over one varint byte
  full.context.trace_state = "a=1,b=2";
  full.kind = SpanKind::kInternal;
  full.attributes = {{"neg", std::int64_t{-5}},
                     {"big", std::int64_t{1} << 62},
                     {"zero", std::int64_t{0}},
                     {"f", false},
                     {"nan-free", -2.25},
                     {"long", std::string(200, 'v')},
                     {std::string("owned key"), std::string("")},
                     {"huge", std::string(20000, 'h')}};  // a span over 16 KiB
  full.events = {{"", 0, {}}, {"ev", 7, {{"x", std::string("y")}, {"n", std::int64_t{3}}}}};
  full.status = StatusCode::kError;
  full.status_description = "boom";
  full.scope = nullptr;
  spans.push_back(full);
  SpanData ok = Sample(res, "ok");
  ok.status = StatusCode::kOk;
  ok.context.flags = 0;
  ok.scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{"scope", "1"});
  spans.push_back(ok);  // joins the first span's scope: same name and version, another object
  spans.push_back(Sample(nullptr, "no resource"));

  std::string got = EncodeTraces(spans);
  EXPECT_EQ(got, Reference(spans));
  pb::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(got));
  EXPECT_EQ(req.resource_spans_size(), 3);
  EXPECT_EQ(req.resource_spans(0).scope_spans(0).spans_size(), 2);  // "plain" and "ok"
  EXPECT_EQ(EncodeTraces({}), "");

  // Encoded one at a time by the exporter as they end, then framed: the same bytes, with runs
  // of spans switching resource and scope, and the spans' bytes outgrowing their room; spans
  // under 128 bytes, of 128 bytes to 16 KiB and over, and attributes over 127 bytes.
  auto exp = NewOTLPTraceExporter({WithInsecure(), WithEndpoint("127.0.0.1:1")});
  ASSERT_TRUE(exp.has_value());
  ASSERT_TRUE((*exp)->EncodesSpans());
  std::vector<SpanData> many;
  for (int i = 0; i < 40; ++i) many.push_back(spans[i % 3 == 0 ? 0 : i % spans.size()]);
  EncodedSpans encoded;
  for (const auto& s : many) encoded.Add(**exp, s);
  EXPECT_EQ(encoded.count, many.size());
  std::string framed = "left over";
  EncodeTraces(encoded, framed);
  EXPECT_EQ(framed, Reference(many));
}

// Lengths at every place where a length's varint takes one more byte, for a name, for an
// attribute (its KeyValue and AnyValue messages too) and so for the span: the same bytes as
// the generated classes write, whole and as spans encoded one at a time.
TEST(OTLPEncodeTest, EverySizeClass) {
  auto res = std::make_shared<const Resource>(Attributes{{"service.name", std::string("svc")}});
  auto exp = NewOTLPTraceExporter({WithInsecure(), WithEndpoint("127.0.0.1:1")});
  ASSERT_TRUE(exp.has_value());
  for (std::size_t n : {0, 1, 100, 120, 124, 125, 126, 127, 128, 129, 200, 16200, 16370, 16380,
                        16383, 16384, 16385, 20000, (1 << 21) + 3}) {
    std::vector<SpanData> spans;
    SpanData named = Sample(res, std::string(n, 'n'));
    named.attributes.clear();
    spans.push_back(named);
    SpanData valued = Sample(res, "v");
    valued.attributes = {{"k", std::string(n, 'v')}};
    valued.events = {{"e", 1, {{"x", std::string(n, 'x')}}}};
    spans.push_back(valued);
    EXPECT_EQ(EncodeTraces(spans), Reference(spans)) << n;
    EncodedSpans encoded;
    for (const auto& s : spans) encoded.Add(**exp, s);
    std::string framed;
    EncodeTraces(encoded, framed);
    EXPECT_EQ(framed, Reference(spans)) << n;
  }
}

RetryConfig FastRetry() { return {true, 20ms, 50ms, 5000ms}; }

TEST(OTLPExporterTest, PostsProtobufAndRetries) {
  Receiver rx;
  rx.Script({{503, {{"Retry-After", "0"}}, ""}, {429, {}, ""}, {200, {}, ""}});
  auto exp =
      *NewOTLPTraceExporter({WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(rx.port())),
                             WithRetry(FastRetry())});
  auto res = std::make_shared<const Resource>();
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(res, "x")}));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/traces");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
  }
  pb::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(reqs[2].body));
  EXPECT_EQ(req.resource_spans(0).scope_spans(0).spans(0).name(), "x");

  // 400 is final; shut down, nothing more is sent.
  rx.Script({{400, {}, "bad"}});
  Error err = exp->Export(Context::Background(), {Sample(res, "y")});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("400"), std::string::npos) << err.Message();
  EXPECT_EQ(rx.Requests().size(), 4u);
  EXPECT_FALSE(exp->Shutdown(Context::Background()));
  EXPECT_TRUE(exp->Export(Context::Background(), {Sample(res, "z")}));
  EXPECT_EQ(rx.Requests().size(), 4u);
}

// Spans encoded as they ended go out from where they lie, between the request's framing: the
// collector gets the bytes the generated classes write, plain and gzipped.
TEST(OTLPExporterTest, SendsEncodedSpansWhereTheyLie) {
  auto one = std::make_shared<const Resource>(Attributes{{"service.name", std::string("a")}});
  auto two = std::make_shared<const Resource>(Attributes{{"service.name", std::string("b")}});
  std::vector<SpanData> spans;
  for (int i = 0; i < 7; ++i)
    spans.push_back(Sample(i % 3 == 2 ? two : one, "s" + std::to_string(i)));
  for (bool gzip : {false, true}) {
    EnvGuard env;
    if (gzip) env.Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
    Receiver rx;
    auto exp = *NewOTLPTraceExporter(
        {WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(rx.port()))});
    EncodedSpans encoded;
    for (const auto& s : spans) encoded.Add(*exp, s);
    EXPECT_FALSE(exp->ExportEncoded(Context::Background(), encoded));
    auto reqs = rx.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, gzip ? *Gzip(Reference(spans)) : Reference(spans)) << "gzip " << gzip;
  }
}

// Exports share one connection; one that the collector closed while it sat idle is replaced
// and the batch goes out on the new one.
TEST(OTLPExporterTest, KeepsTheConnectionAndRedialsWhenClosed) {
  Receiver rx;
  // No retries: the batch after the hang-up must go out on the first call.
  auto exp =
      *NewOTLPTraceExporter({WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(rx.port())),
                             WithRetry({false, 20ms, 50ms, 5000ms})});
  auto res = std::make_shared<const Resource>();
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(res, "a")}));
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(res, "b")}));
  EXPECT_EQ(rx.Connections(), 1);

  ScriptedReply bye;
  bye.hang_up = true;
  rx.Script({bye});
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(res, "c")}));
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(res, "d")}));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 4u);  // each batch once
  pb::ExportTraceServiceRequest last;
  ASSERT_TRUE(last.ParseFromString(reqs[3].body));
  EXPECT_EQ(last.resource_spans(0).scope_spans(0).spans(0).name(), "d");
  EXPECT_EQ(rx.Connections(), 2);
}

TEST(OTLPExporterTest, GzipFromEnvironment) {
  EnvGuard env;
  env.Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20t");
  Receiver rx;
  auto exp = *NewOTLPTraceExporter(
      {WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(rx.port()))});
  EXPECT_FALSE(
      exp->Export(Context::Background(), {Sample(std::make_shared<const Resource>(), "g")}));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.at("content-encoding"), "gzip");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer t");
  ASSERT_GE(reqs[0].body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(reqs[0].body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(reqs[0].body[1]), 0x8b);
}

// Retryable answers are retried no faster than the back-off, however soon the collector asks;
// a later Retry-After is waited for, and one beyond the longest interval (or one whose number
// does not fit any clock) ends the export at once. The export never outlasts its time-out.
TEST(OTLPExporterTest, RetriesArePolite) {
  struct {
    int status;
    const char* retry_after;
    std::size_t min_attempts, max_attempts;
    std::chrono::milliseconds min_gap;
  } cases[] = {
      {429, "0", 2, 6, 100ms},  // back-off floor: 200 ms +-50%, growing
      {503, "0", 2, 6, 100ms},         {503, "1", 2, 2, 1000ms},
      {429, "10000000000", 1, 1, 0ms}, {503, "99999999999999999999999999", 1, 1, 0ms},
      {503, "soon", 2, 6, 100ms},  // not a number: the back-off alone
  };
  const RetryConfig retry{true, 200ms, 5000ms, 60000ms};
  const auto timeout = 1500ms;
  for (const auto& c : cases) {
    Receiver rx;
    rx.Script(std::vector<ScriptedReply>(50, {c.status, {{"Retry-After", c.retry_after}}, ""}));
    auto exp = *NewOTLPTraceExporter({WithInsecure(),
                                      WithEndpoint("127.0.0.1:" + std::to_string(rx.port())),
                                      WithRetry(retry), WithTimeout(timeout)});
    auto t0 = std::chrono::steady_clock::now();
    Error err =
        exp->Export(Context::Background(), {Sample(std::make_shared<const Resource>(), "r")});
    auto took = std::chrono::steady_clock::now() - t0;
    std::string what = std::to_string(c.status) + " Retry-After " + c.retry_after;
    ASSERT_TRUE(err) << what;
    EXPECT_LT(took, timeout + 200ms) << what;
    auto reqs = rx.Requests();
    EXPECT_GE(reqs.size(), c.min_attempts) << what;
    EXPECT_LE(reqs.size(), c.max_attempts) << what;
    for (std::size_t i = 1; i < reqs.size(); ++i)
      EXPECT_GE(reqs[i].at - reqs[i - 1].at, c.min_gap) << what << " attempt " << i;
  }
}

TEST(OTLPExporterTest, HostHeader) {
  struct {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {{"collector", "4318", "collector:4318"},
               {"collector", "80", "collector"},
               {"::1", "4318", "[::1]:4318"},
               {"fe80::1%eth0", "80", "[fe80::1%eth0]"},
               {"10.0.0.1", "4318", "10.0.0.1:4318"}};
  for (const auto& c : cases) EXPECT_EQ(HostHeader(c.host, c.port), c.want) << c.host;

  Receiver rx(/*ipv6=*/true);
  if (rx.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  std::string hp = "[::1]:" + std::to_string(rx.port());
  auto exp = *NewOTLPTraceExporter({WithInsecure(), WithEndpoint(hp)});
  EXPECT_FALSE(
      exp->Export(Context::Background(), {Sample(std::make_shared<const Resource>(), "6")}));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.at("host"), hp);
}

// A name that takes long to resolve holds an export no longer than its context allows; the
// resolution is not started twice while one runs, and its answer serves the next export.
TEST(OTLPExporterTest, SlowResolutionEndsWithContext) {
  Receiver rx;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto exp = *NewOTLPTraceExporter(
      {WithInsecure(), WithEndpoint("collector.test:" + std::to_string(rx.port())),
       WithResolver([gate](const std::string& host) -> Result<std::vector<std::string>> {
         std::unique_lock l(gate->mu);
         ++gate->calls;
         gate->cv.wait(l, [&] { return gate->open; });
         if (host != "collector.test") return Fail(Error::New("unknown host"));
         return std::vector<std::string>{"127.0.0.1"};
       })});
  auto res = std::make_shared<const Resource>();
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto t0 = std::chrono::steady_clock::now();
    Error err = exp->Export(ctx, {Sample(res, "slow")});
    auto took = std::chrono::steady_clock::now() - t0;
    cancel();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
    EXPECT_NE(err.Message().find("resolve"), std::string::npos) << err.Message();
    EXPECT_LT(took, 1s);
  }
  {
    std::lock_guard l(gate->mu);
    EXPECT_EQ(gate->calls, 1);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(res, "then")}));
  EXPECT_EQ(rx.Requests().size(), 1u);
}

TEST(OTLPExporterTest, UnreachableEndsWithContext) {
  int port;
  {
    Receiver closed;  // take a free port, then close it
    port = closed.port();
  }
  auto exp =
      *NewOTLPTraceExporter({WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(port))});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  Error err = exp->Export(ctx, {Sample(std::make_shared<const Resource>(), "u")});
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_NE(err.Message().find("dial"), std::string::npos) << err.Message();
  EXPECT_LT(took, 1s);
}

}  // namespace
}  // namespace platform::otel

/*
 * Checks the trace exporter from its configuration to the bytes it sends. Configuration tests
 * merge program options with environment variables and read back the resolved endpoint; encoding
 * tests parse the serialized request with the generated protobuf classes. The exporter tests run a
 * real HTTP exchange against an in-process Receiver on the loopback address, which answers with
 * scripted replies and keeps what it was sent. An Error that converts to true means failure, so
 * EXPECT_FALSE around Export asserts success.
 */
#include "platform/otel/otlp.hpp"

#include <gtest/gtest.h>

#include "platform/otel/receiver.hpp"
#include "proto/otlp_trace.pb.h"

namespace platform::otel {
namespace {

using namespace std::chrono_literals;
namespace pb = ::opentelemetry::proto::trace::v1;

// Environment variables are process-wide, so a value left behind would leak into later tests. The
// destructor removes each name passed to Set, even when an ASSERT leaves the test early; it unsets
// and does not bring back an earlier value.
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
    // Runs before any variable is set, so what the options leave open shows the built-in defaults.
    // These checks need the exporter variables to be absent from the surrounding environment.
    auto cfg = LoadOTLPConfig({WithInsecure(), WithEndpoint("collector:4999")});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->host, "collector");
    EXPECT_EQ(cfg->port, "4999");
    EXPECT_EQ(cfg->path, "/v1/traces");
    EXPECT_EQ(cfg->timeout, 10s);
    EXPECT_FALSE(cfg->gzip);
  }
  EnvGuard env;
  // The trailing slash matters: the signal path is appended to this base, and the result must be
  // /base/v1/traces without a doubled slash.
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "https://envhost:1234/base/");
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "api-key=se%20cret,x=1");
  env.Set("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500");
  env.Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  {
    // The program's options win over the endpoint and scheme; the rest comes from the env.
    auto cfg = LoadOTLPConfig({WithInsecure(), WithEndpoint("[::1]")});
    ASSERT_TRUE(cfg.has_value());
    // The brackets only delimit the IPv6 literal and are stripped from the host. The option names
    // no port, so the default 4318 applies and not 1234 from the environment URL: host and port
    // are replaced together, while the path survives.
    EXPECT_EQ(cfg->host, "::1");
    EXPECT_EQ(cfg->port, "4318");
    EXPECT_EQ(cfg->path, "/base/v1/traces");
    // Header values are percent-decoded, so %20 arrives as a blank.
    EXPECT_EQ(cfg->headers.at("api-key"), "se cret");
    EXPECT_EQ(cfg->timeout, 2500ms);
    EXPECT_TRUE(cfg->gzip);
  }
  // Without the insecure option the https scheme of the environment stays: no TLS here.
  EXPECT_FALSE(LoadOTLPConfig({WithEndpoint("h:1")}).has_value());
  // The traces-specific endpoint wins over the general one, which is still set. Its path is used
  // as written, giving /custom and not /custom/v1/traces, and its http scheme makes the insecure
  // option unnecessary.
  env.Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:9/custom");
  {
    auto cfg = LoadOTLPConfig({});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->host, "t");
    EXPECT_EQ(cfg->path, "/custom");
  }
  // In order: empty, empty port, non-numeric port, port above 65535, a URL where host and port are
  // expected, and an unclosed bracket. A valid endpoint is still in the environment here, so a bad
  // option must fail and not fall back to it.
  for (const char* bad : {"", "h:", "h:x", "h:70000", "http://h:1", "[::1"}) {
    EXPECT_FALSE(LoadOTLPConfig({WithInsecure(), WithEndpoint(bad)}).has_value()) << bad;
  }
}

// Builds a span with fixed times and fresh random-looking identifiers are not compared by literal;
// callers read them back from the returned value.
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
  // The order is relied on: the encoding test reads the integer, boolean and double at indexes 1,
  // 2 and 3.
  d.attributes = {{"s", std::string("v")}, {"i", std::int64_t{7}}, {"b", true}, {"d", 0.5}};
  d.events.push_back({"ev", 1500, {}});
  d.status = StatusCode::kError;
  // Each call allocates its own scope object, so two samples have equal scopes behind different
  // pointers. The grouping test needs that to show that scopes are matched by content.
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
  // The span with the other scope sits between two that share one, so merging only neighbours
  // would give three groups instead of two.
  ASSERT_TRUE(req.ParseFromString(EncodeTraces({a, b, Sample(res, "c")})));
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  ASSERT_EQ(rs.resource().attributes_size(), 1);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  ASSERT_EQ(rs.scope_spans_size(), 2);
  // Spans a and c end up together, with a first because input order is kept within a group.
  EXPECT_EQ(rs.scope_spans(0).spans_size(), 2);
  const auto& s = rs.scope_spans(0).spans(0);
  EXPECT_EQ(s.name(), "a");
  EXPECT_EQ(s.kind(), pb::Span::SPAN_KIND_SERVER);
  // Identifiers travel as raw bytes, 16 for a trace and 8 for a span, and not as hex text.
  EXPECT_EQ(s.trace_id(), std::string(reinterpret_cast<const char*>(a.context.trace_id.data()), 16));
  EXPECT_EQ(s.parent_span_id().size(), 8u);
  EXPECT_EQ(s.start_time_unix_nano(), 1000u);
  EXPECT_EQ(s.attributes(1).value().int_value(), 7);
  EXPECT_TRUE(s.attributes(2).value().bool_value());
  EXPECT_EQ(s.attributes(3).value().double_value(), 0.5);
  EXPECT_EQ(s.events(0).name(), "ev");
  EXPECT_EQ(s.status().code(), pb::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.flags(), 1u);
}

RetryConfig FastRetry() { return {true, 20ms, 50ms, 5000ms}; }

TEST(OTLPExporterTest, PostsProtobufAndRetries) {
  Receiver rx;
  // Two retryable answers and then a success: Export must hide both failures from its caller and
  // leave exactly three requests behind.
  rx.Script({{503, {{"Retry-After", "0"}}, ""}, {429, {}, ""}, {200, {}, ""}});
  auto exp = *NewOTLPTraceExporter(
      {WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(rx.port())), WithRetry(FastRetry())});
  auto res = std::make_shared<const Resource>();
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(res, "x")}));
  // No wait is needed, because the receiver records a request before it writes the reply that lets
  // Export return.
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/traces");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
  }
  pb::ExportTraceServiceRequest req;
  // Parsing the third body shows that a retry sends the full payload again.
  ASSERT_TRUE(req.ParseFromString(reqs[2].body));
  EXPECT_EQ(req.resource_spans(0).scope_spans(0).spans(0).name(), "x");

  // 400 is final; shut down, nothing more is sent.
  rx.Script({{400, {}, "bad"}});
  // Requests accumulate across scripts, so this is the fourth. A retry would get the receiver's
  // default reply once the script is used up and raise the count to five.
  Error err = exp->Export(Context::Background(), {Sample(res, "y")});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("400"), std::string::npos) << err.Message();
  EXPECT_EQ(rx.Requests().size(), 4u);
  EXPECT_FALSE(exp->Shutdown(Context::Background()));
  // After Shutdown, Export reports an error without contacting the receiver, so the count stays at
  // four.
  EXPECT_TRUE(exp->Export(Context::Background(), {Sample(res, "z")}));
  EXPECT_EQ(rx.Requests().size(), 4u);
}

TEST(OTLPExporterTest, GzipFromEnvironment) {
  EnvGuard env;
  env.Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20t");
  Receiver rx;
  auto exp = *NewOTLPTraceExporter({WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(rx.port()))});
  // Nothing is scripted, so the receiver sends its default reply, which the exporter must accept
  // as success on the first attempt.
  EXPECT_FALSE(exp->Export(Context::Background(), {Sample(std::make_shared<const Resource>(), "g")}));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.at("content-encoding"), "gzip");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer t");
  // Guards the two index reads below, which check the gzip magic bytes.
  ASSERT_GE(reqs[0].body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(reqs[0].body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(reqs[0].body[1]), 0x8b);
}

TEST(OTLPExporterTest, UnreachableEndsWithContext) {
  int port;
  {
    // The destructor joins the serving thread and closes the socket, so nothing is listening on
    // the port when the exporter dials it.
    Receiver closed;  // take a free port, then close it
    port = closed.port();
  }
  auto exp = *NewOTLPTraceExporter({WithInsecure(), WithEndpoint("127.0.0.1:" + std::to_string(port))});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  Error err = exp->Export(ctx, {Sample(std::make_shared<const Resource>(), "u")});
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_TRUE(err);
  // Both facts must survive in one error: that the deadline ended the attempts, and the dial
  // failure that kept them from succeeding.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_NE(err.Message().find("dial"), std::string::npos) << err.Message();
  EXPECT_LT(took, 1s);
}

}  // namespace
}  // namespace platform::otel

// Whole-program telemetry tests: the real binary exporting to a receiver in the test, stopping
// with an absent collector, and a real Prometheus server scraping "/metrics".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/otlptest/receiver.hpp"
#include "platform/proctest/conn.hpp"
#include "platform/proctest/process.hpp"
#include "proto/otlp_trace.pb.h"

namespace {

using namespace std::chrono_literals;
using platform::proctest::Process;
namespace pb = ::opentelemetry::proto::trace::v1;

std::string Binary() { return std::string(std::getenv("QUORVEL_BINARY_DIR")) + "/quorvel"; }

// `protoc --decode_raw` over data: an independent reading of the wire format.
std::string DecodeRaw(const std::string& data) {
  std::string path = testing::TempDir() + "/otlp.bin";
  std::ofstream(path, std::ios::binary) << data;
  FILE* p = popen(("protoc --decode_raw < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string Attr(const pb::Span& s, const std::string& key) {
  for (const auto& kv : s.attributes()) {
    if (kv.key() != key) continue;
    return kv.value().has_int_value() ? std::to_string(kv.value().int_value())
                                      : kv.value().string_value();
  }
  return "<none>";
}

TEST(TelemetryProgramTest, ExportsToCollectorAndFlushesAtStop) {
  platform::otel::Receiver rx;
  int port = platform::proctest::FreePort();
  Process p(Binary(), {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                       {"EV_TRACE_ENDPOINT", "127.0.0.1:" + std::to_string(rx.port())},
                       {"EV_TRACE_SAMPLE", "always"},
                       {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt},
                       {"OTEL_SERVICE_NAME", std::nullopt}});
  ASSERT_TRUE(p.WaitFor("Listen on", 10s)) << p.Output();
  ASSERT_TRUE(platform::proctest::WaitListening(port)) << p.Output();
  auto r1 = platform::proctest::Get(port, "/mailadm/clicked?n=2");
  ASSERT_TRUE(r1.has_value());
  platform::proctest::Conn c("127.0.0.1", port);
  ASSERT_TRUE(
      c.Send("GET /mailadm/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
             "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n\r\n"));
  ASSERT_TRUE(c.Read(5s).has_value());
  ASSERT_TRUE(platform::proctest::Get(port, "/metrics").has_value());
  p.Kill(SIGINT);
  auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Output();

  // Everything was sent by the time the process ended.
  std::vector<pb::Span> spans;
  std::string raw_all;
  for (const auto& req : rx.Requests()) {
    EXPECT_EQ(req.target, "/v1/traces");
    EXPECT_EQ(req.headers.at("content-type"), "application/x-protobuf");
    raw_all += DecodeRaw(req.body);
    pb::ExportTraceServiceRequest export_req;
    ASSERT_TRUE(export_req.ParseFromString(req.body));
    for (const auto& rs : export_req.resource_spans()) {
      ASSERT_EQ(rs.resource().attributes_size(), 1);
      EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
      EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "quorvel");
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) spans.push_back(s);
      }
    }
  }
  ASSERT_FALSE(spans.empty()) << p.Output();
  // Field checks on the independent decoding: field 5 of a span is its name.
  EXPECT_NE(raw_all.find("5: \"mailadm: /mailadm/clicked?n=2\""), std::string::npos) << raw_all;
  EXPECT_NE(raw_all.find("1: \"service.name\""), std::string::npos);
  EXPECT_EQ(raw_all.find("kelvane::lg::Init"), std::string::npos);

  bool clicked = false, joined = false, harness = false;
  for (const auto& s : spans) {
    EXPECT_NE(s.name(), "kelvane::lg::Init");
    if (s.name() == "mailadm: /mailadm/clicked?n=2") {
      clicked = true;
      EXPECT_EQ(s.kind(), pb::Span::SPAN_KIND_SERVER);
      EXPECT_EQ(Attr(s, "http.response.status_code"), "200");
    }
    if (s.name() == "mailadm: /mailadm/") {
      joined = true;
      EXPECT_EQ(HexOf(s.trace_id()), "0af7651916cd43dd8448eb211c80319c");
      EXPECT_EQ(HexOf(s.parent_span_id()), "b7ad6b7169203331");
    }
    if (s.name() == "kelvane::service::Harness::Setup") {
      harness = true;
      EXPECT_EQ(Attr(s, "name"), s.name());
      EXPECT_NE(Attr(s, "file").find("harness.cpp"), std::string::npos);
      EXPECT_NE(Attr(s, "line"), "<none>");
      EXPECT_NE(Attr(s, "pc"), "<none>");
    }
  }
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(joined);
  EXPECT_TRUE(harness);
}

TEST(TelemetryProgramTest, AbsentCollectorBoundsTheStop) {
  int dead;
  {
    platform::otel::Receiver closed;
    dead = closed.port();
  }
  int port = platform::proctest::FreePort();
  Process p(Binary(), {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                       {"EV_TRACE_ENDPOINT", "127.0.0.1:" + std::to_string(dead)},
                       {"EV_TRACE_SAMPLE", "always"}});
  ASSERT_TRUE(p.WaitFor("Listen on", 10s)) << p.Output();
  ASSERT_TRUE(platform::proctest::WaitListening(port)) << p.Output();
  auto r = platform::proctest::Get(port, "/mailadm/clicked?n=1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  auto start = std::chrono::steady_clock::now();
  p.Kill(SIGINT);
  auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  // The tracing stop has a one-second deadline of its own; the bound here only has to tell that
  // apart from an exporter's ten-second time-out, with room for slow sanitizer builds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The listener's server-closed error comes first in time, so the stop is clean.
  EXPECT_EQ(*status, 0) << p.Output();
  auto msgs = p.Messages();
  std::vector<std::string> stops;
  for (auto& m : msgs) {
    if (m == "flushing logs..." || m == "tracer stopped" || m == "metrics stopped" ||
        m == "all stopped.")
      stops.push_back(m);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"flushing logs...", "tracer stopped",
                                             "metrics stopped", "all stopped."}));
}

// The value of the first sample of a family in a text exposition whose labels include `labels`
// (one or more label="value" pairs, in exposition order); nullopt when there is none.
std::optional<long long> Sample(const std::string& text, const std::string& family,
                                const std::string& labels) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(family + "{") || line.find(labels) == std::string::npos) continue;
    return std::stoll(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

// "/metrics" follows the server's connections: two held open and the scrape's own, then one
// of the two closed; every scrape is one more accepted connection.
TEST(TelemetryProgramTest, ConnectionsOnMetrics) {
  int port = platform::proctest::FreePort();
  Process svc(Binary(), {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                         {"EV_TRACE_ENDPOINT", std::nullopt}});
  ASSERT_TRUE(svc.WaitFor("Listen on", 10s)) << svc.Output();
  ASSERT_TRUE(platform::proctest::WaitListening(port)) << svc.Output();
  // WaitListening's own connection is accepted too; it closes at once.
  std::string labels = "server_address=\"127.0.0.1\",server_port=\"" + std::to_string(port) + "\"";
  auto scrape = [&] {
    auto m = platform::proctest::Get(port, "/metrics");
    EXPECT_TRUE(m.has_value());
    std::string body = m ? m->body : "";
    return std::pair{Sample(body, "http_server_open_connections", labels),
                     Sample(body, "http_server_accepted_connections_total", labels)};
  };
  auto before = scrape();
  ASSERT_TRUE(before.first && before.second) << svc.Output();

  auto held = std::make_unique<platform::proctest::Conn>("127.0.0.1", port);
  platform::proctest::Conn other("127.0.0.1", port);
  for (auto* c : {held.get(), &other}) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->Read(5s).has_value());  // accepted and served, kept open
  }
  auto [open, accepted] = scrape();
  EXPECT_EQ(open, 3);  // the two and this scrape
  EXPECT_EQ(accepted, *before.second + 3);

  held.reset();
  // The server sees the close soon after; each look is one more scrape accepted.
  std::optional<long long> open_after;
  for (int i = 1; i <= 50; ++i) {
    auto [o, a] = scrape();
    EXPECT_EQ(a, *before.second + 3 + i);
    open_after = o;
    if (o == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(open_after, 2);
}

TEST(TelemetryProgramTest, PrometheusScrapesUp) {
  if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  int port = platform::proctest::FreePort();
  Process svc(Binary(), {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                         {"EV_TRACE_ENDPOINT", std::nullopt}});
  ASSERT_TRUE(svc.WaitFor("Listen on", 10s)) << svc.Output();
  ASSERT_TRUE(platform::proctest::WaitListening(port)) << svc.Output();

  // The served text passes promtool, after traffic on every route (and a few that are none,
  // with a method of no standard) has filled the request metrics.
  for (const char* target : {"/", "/favicon.ico", "/mailadm/", "/mailadm/clicked?times=3",
                             "/api/v1/", "/.well-known/x", "/nowhere", "/metrics"}) {
    ASSERT_TRUE(platform::proctest::Get(port, target).has_value()) << target;
  }
  {
    platform::proctest::Conn c("127.0.0.1", port);
    ASSERT_TRUE(c.Send("BREW /mailadm/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c.Read(5s).has_value());
  }
  auto m = platform::proctest::Get(port, "/metrics");
  ASSERT_TRUE(m.has_value());
  std::string dir = testing::TempDir() + "/prom" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/data");
  std::ofstream(dir + "/metrics.txt") << m->body;
  EXPECT_EQ(std::system(("promtool check metrics < " + dir + "/metrics.txt").c_str()), 0)
      << m->body;
  EXPECT_NE(m->body.find("http_server_request_duration_seconds_bucket{"), std::string::npos)
      << m->body;
  EXPECT_NE(m->body.find("http_request_method=\"_OTHER\""), std::string::npos) << m->body;

  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: quorvel\n"
      << "    static_configs:\n      - targets: ['127.0.0.1:" << port << "']\n";
  int web = platform::proctest::FreePort();
  // Process runs a program without arguments: a small wrapper gives Prometheus its own.
  std::string wrapper = dir + "/run-prometheus.sh";
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/prometheus --config.file=" << dir
                         << "/prometheus.yml --storage.tsdb.path=" << dir
                         << "/data --web.listen-address=127.0.0.1:" << web << "\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  Process prom(wrapper, {});
  ASSERT_TRUE(prom.WaitFor("Server is ready to receive web requests", 30s)) << prom.Output();

  std::string want = "\"value\":[";
  std::string body;
  bool found = false;
  for (int i = 0; i < 60 && !found; ++i) {
    std::this_thread::sleep_for(500ms);
    auto q =
        platform::proctest::Get(web, "/api/v1/query?query=up%7Botel_scope_name%3D%22quorvel%22%7D");
    if (!q || q->status != 200) continue;
    body = q->body;
    // One series, value "1".
    found = body.find("\"otel_scope_name\":\"quorvel\"") != std::string::npos &&
            body.find("\"1\"]") != std::string::npos;
  }
  EXPECT_TRUE(found) << body;
  prom.Kill(SIGTERM);
  prom.Wait(10s);
  std::filesystem::remove_all(dir);
}

}  // namespace

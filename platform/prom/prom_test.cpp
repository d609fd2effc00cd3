/*
 * Checks the way from instruments to exposition text, the spelling of names and numbers, and how a
 * registry treats duplicate and failing collectors. The conversion test records on instruments of
 * a meter provider whose reader is the exporter, gathers the registry and compares the written
 * text byte for byte. Several tests also run their text through promtool; where it is not
 * installed that step is skipped and the other checks decide. The last test reads the process-wide
 * default registry, whose values vary from run to run, so it asks just for names and lower bounds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/prom/exporter.hpp"
#include "platform/prom/registry.hpp"

namespace platform::prom {
namespace {

namespace otel = platform::otel;

// Runs promtool check metrics over text; its output, or nullopt when promtool is missing.
std::optional<std::pair<int, std::string>> Promtool(const std::string& text) {
  // The empty result makes the callers' "if (auto check = ...)" skip the check, so the tests also
  // pass on a machine without promtool.
  if (access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
  std::string path = testing::TempDir() + "/metrics.txt";
  // The stream is a temporary, closed and flushed at the end of this statement. That has to happen
  // before the shell below opens the file.
  std::ofstream(path) << text;
  // promtool's error stream is joined to its output, so the callers can print its complaints when
  // the check fails.
  FILE* p = popen(("/usr/bin/promtool check metrics < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the wait status and not the bare exit code; it is 0 just when the shell, and with
  // it promtool, exited with 0.
  int rc = pclose(p);
  return std::make_pair(rc, out);
}

// The exporter must be registered and handed to the provider before anything is gathered, which
// the order of the members ensures. The two resource attributes come back as the labels of
// target_info.
struct ExporterFixture : ::testing::Test {
  Registry reg;
  std::shared_ptr<Exporter> exp = *NewExporter(reg);
  std::shared_ptr<otel::SdkMeterProvider> mp = otel::SdkMeterProvider::Make(
      otel::Resource({{"service.name", std::string("unknown_service:t")},
                      {"telemetry.sdk.language", std::string("cpp")}}),
      {exp});
};

TEST_F(ExporterFixture, ConvertsByTheRules) {
  auto meter = mp->GetMeter("quorvel", "");
  Context ctx;
  (*meter->CreateInt64UpDownCounter("up"))->Add(ctx, 1);
  (*meter->CreateInt64Counter("http.server.request.size", {"Request bytes.", "By"}))
      ->Add(ctx, 12,
            {{"http.method", std::string("GET")}, {"http.status_code", std::int64_t{200}}});
  // With bounds 0.1 and 1, the values 0.05, 0.5 and 3 fall one into each bucket, the last into the
  // one without an upper bound. Counts are cumulative, so the lines read 1, 2 and 3, and the sum
  // is 3.55.
  auto hist = *meter->CreateFloat64Histogram("op.duration", {"Op time.", "s", {0.1, 1}});
  hist->Record(ctx, 0.05);
  hist->Record(ctx, 0.5);
  hist->Record(ctx, 3);

  auto fams = reg.Gather();
  ASSERT_TRUE(fams.has_value()) << fams.error().Message();
  // The families are expected in order of name, not of creation. The unit suffix comes before
  // "_total", the integer attribute 200 turns into the string "200", and "up", made without a
  // description, has its name as help text.
  const std::string want =
      "# HELP http_server_request_size_bytes_total Request bytes.\n"
      "# TYPE http_server_request_size_bytes_total counter\n"
      "http_server_request_size_bytes_total{http_method=\"GET\",http_status_code=\"200\","
      "otel_scope_name=\"quorvel\",otel_scope_version=\"\"} 12\n"
      "# HELP op_duration_seconds Op time.\n"
      "# TYPE op_duration_seconds histogram\n"
      "op_duration_seconds_bucket{otel_scope_name=\"quorvel\",otel_scope_version=\"\",le=\"0.1\"} "
      "1\n"
      "op_duration_seconds_bucket{otel_scope_name=\"quorvel\",otel_scope_version=\"\",le=\"1\"} 2\n"
      "op_duration_seconds_bucket{otel_scope_name=\"quorvel\",otel_scope_version=\"\",le=\"+Inf\"} "
      "3\n"
      "op_duration_seconds_sum{otel_scope_name=\"quorvel\",otel_scope_version=\"\"} 3.55\n"
      "op_duration_seconds_count{otel_scope_name=\"quorvel\",otel_scope_version=\"\"} 3\n"
      "# HELP otel_scope_info Instrumentation Scope metadata\n"
      "# TYPE otel_scope_info gauge\n"
      "otel_scope_info{otel_scope_name=\"quorvel\",otel_scope_version=\"\"} 1\n"
      "# HELP target_info Target metadata\n"
      "# TYPE target_info gauge\n"
      "target_info{service_name=\"unknown_service:t\",telemetry_sdk_language=\"cpp\"} 1\n"
      "# HELP up up\n"
      "# TYPE up gauge\n"
      "up{otel_scope_name=\"quorvel\",otel_scope_version=\"\"} 1\n";
  std::string text = WriteText(*fams);
  EXPECT_EQ(text, want);
  if (auto check = Promtool(text)) {
    EXPECT_EQ(check->first, 0) << check->second;
  }
}

// The unit "1" yields "ratio" for a gauge and nothing otherwise, and a unit in braces yields
// nothing. In a rate the part after the slash is singular: "By/s" gives "bytes_per_second".
TEST(NamesTest, UnitsAndSanitising) {
  struct {
    const char* unit;
    bool gauge;
    const char* want;
  } units[] = {
      {"By", false, "bytes"},   {"ms", false, "milliseconds"},
      {"1", false, ""},         {"1", true, "ratio"},
      {"{request}", false, ""}, {"By/s", false, "bytes_per_second"},
      {"", false, ""},          {"m/s", true, "meters_per_second"},
  };
  for (const auto& u : units) EXPECT_EQ(UnitSuffix(u.unit, u.gauge), u.want) << u.unit;
  EXPECT_EQ(SanitizeName("http.server.duration"), "http_server_duration");
  EXPECT_EQ(SanitizeName("9lives-x"), "_9lives_x");
}

TEST(TextTest, EscapingAndValues) {
  std::vector<MetricFamily> fams{{"a", "line\\one\ntwo", MetricType::kGauge, {}}};
  Metric m;
  // The value holds a backslash followed by the letter n, and then a real line break. They must
  // come out differently, as two backslashes and n, and as one backslash and n, or a reader could
  // not tell them apart.
  m.labels = {{"l", "q\"b\\n\n"}};
  // The product overflows a double and gives positive infinity.
  m.value = 1e300 * 1e300;
  fams[0].metrics.push_back(m);
  EXPECT_EQ(WriteText(fams),
            "# HELP a line\\\\one\\ntwo\n# TYPE a gauge\na{l=\"q\\\"b\\\\n\\n\"} +Inf\n");
}

// Values and bucket bounds as the Prometheus clients write them (Go's shortest 'g' form): a
// query for le="0.0005" must find the bucket.
TEST(TextTest, FloatsInTheClientsForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The pairs around 1e-4 and 1e6 pin both ends of the plain form: 0.0001 and 999999 stay plain,
  // 0.00005 and 1e6 do not. 0.1 + 0.2 needs all 17 digits to read back as the same double. An
  // exponent of three digits, as in 5e-324, gets no zero in front.
  struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {-3, "-3"},
      {0.5, "0.5"},
      {3.55, "3.55"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Plain decimals from 1e-4 up to below 1e6.
      {0.0005, "0.0005"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {0.0025, "0.0025"},
      {12345.678, "12345.678"},
      {100000, "100000"},
      {999999, "999999"},
      {987654.321, "987654.321"},
      // Exponents outside it, with at least two digits.
      {0.00005, "5e-05"},
      {1e-6, "1e-06"},
      {1.5e-6, "1.5e-06"},
      {-2.5e-7, "-2.5e-07"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(TextTest, HistogramLinesInTheClientsForm) {
  std::vector<MetricFamily> fams{{"d_seconds", "d", MetricType::kHistogram, {}}};
  Metric m;
  m.labels = {{"k", "v"}};
  // Each entry is the cumulative count and then the upper bound. Counts are written as doubles, so
  // 1234567 appears as 1.234567e+06.
  m.buckets = {{1, 0.00001}, {3, 0.0005}, {1234567, 2.5}};
  // One more than the last bucket's count, which stands for a single observation above 2.5; it
  // shows up in the "+Inf" line and in the "_count" line.
  m.sample_count = 1234568;
  // 1000000.5 has the digits "10000005" and exponent 6, hence 1.0000005e+06 in the expected text.
  m.sample_sum = 1e6 + 0.5;
  fams[0].metrics.push_back(m);
  EXPECT_EQ(WriteText(fams),
            "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{k=\"v\",le=\"1e-05\"} 1\n"
            "d_seconds_bucket{k=\"v\",le=\"0.0005\"} 3\n"
            "d_seconds_bucket{k=\"v\",le=\"2.5\"} 1.234567e+06\n"
            "d_seconds_bucket{k=\"v\",le=\"+Inf\"} 1.234568e+06\n"
            "d_seconds_sum{k=\"v\"} 1.0000005e+06\n"
            "d_seconds_count{k=\"v\"} 1.234568e+06\n");
  if (auto check = Promtool(WriteText(fams))) {
    EXPECT_EQ(check->first, 0) << check->second;
  }
}

struct FailingCollector : Collector {
  Result<std::vector<MetricFamily>> Collect() const override {
    return Fail(Error::New("disk on fire"));
  }
};

TEST(RegistryTest, GatherChecks) {
  Registry reg;
  auto c = std::make_shared<Gauge>("g", "help");
  // Register returns an error value that is false on success. The second gauge of the same name is
  // refused, and Find still returns the first object.
  EXPECT_FALSE(reg.Register(c));
  EXPECT_TRUE(Is(reg.Register(std::make_shared<Gauge>("g", "again")), ErrAlreadyRegistered));
  EXPECT_EQ(reg.Find("g"), c);
  ASSERT_TRUE(reg.Gather().has_value());

  // Two unchecked collectors giving the same series make gathering fail.
  Registry dup;
  auto e1 = *NewExporter(dup);
  auto e2 = *NewExporter(dup);
  // Both exporters were accepted at registration; the clash appears when their data is gathered.
  // The two providers have equal resources, so each exporter gives a target_info series with the
  // same labels.
  auto p1 = otel::SdkMeterProvider::Make(otel::Resource(), {e1});
  auto p2 = otel::SdkMeterProvider::Make(otel::Resource(), {e2});
  auto g = dup.Gather();
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().Message().find("target_info"), std::string::npos);

  Registry bad;
  (void)bad.Register(std::make_shared<FailingCollector>());
  ASSERT_FALSE(bad.Gather().has_value());
  // The collector's error reaches the caller of Gather with its text unchanged.
  EXPECT_EQ(bad.Gather().error().Message(), "disk on fire");
}

TEST(DefaultRegistryTest, ProcessAndRuntimeFamilies) {
  auto fams = DefaultRegistry().Gather();
  ASSERT_TRUE(fams.has_value());
  std::map<std::string, double> first;
  // at(0) throws for a family without metrics, so this line also checks that no gathered family is
  // empty.
  for (const auto& f : *fams) first[f.name] = f.metrics.at(0).value;
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "runtime_threads", "runtime_heap_inuse_bytes", "runtime_build_info"}) {
    EXPECT_TRUE(first.count(name)) << name;
  }
  // More than 2 means at least three open descriptors, as many as the standard streams take.
  EXPECT_GT(first["process_open_fds"], 2);
  // The bound of 1 MiB catches a wrong unit: a resident size of 8 MiB given in kilobytes would be
  // 8192 and fail.
  EXPECT_GT(first["process_resident_memory_bytes"], 1 << 20);
  // The start time must be in seconds since the Unix epoch; a time counted from boot would be far
  // below this bound.
  EXPECT_GT(first["process_start_time_seconds"], 1.6e9);
  EXPECT_GE(first["runtime_threads"], 1);
  std::string text = WriteText(*fams);
  if (auto check = Promtool(text)) {
    EXPECT_EQ(check->first, 0) << check->second << text;
  }
}

}  // namespace
}  // namespace platform::prom

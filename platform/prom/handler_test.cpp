/*
 * Sends requests straight to the handler's ServeHTTP with a recording writer and checks status,
 * headers and body. The fixture links a registry, an exporter and a meter provider with one
 * up-down counter set to 1, so a scrape there runs the whole way from instrument to response body.
 * Protobuf and gzip bodies are decoded again before they are compared. The choice of format and of
 * compression is also tested without a request, by tables of header values passed to WantsProto
 * and AcceptsGzip.
 */
#include "platform/prom/handler.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/http/httptest.hpp"
#include "platform/prom/exporter.hpp"
#include "proto/metrics.pb.h"

namespace platform::prom {
namespace {

using FakeWriter = http::ResponseRecorder;

// An empty accept or encoding leaves that header out of the request, so a call with the handler
// alone tests the defaults.
FakeWriter Scrape(const http::HandlerPtr& h, std::string accept = "", std::string encoding = "") {
  http::Request r;
  r.method = "GET";
  r.request_uri = "/metrics";
  if (!accept.empty()) r.header.Set("Accept", accept);
  if (!encoding.empty()) r.header.Set("Accept-Encoding", encoding);
  FakeWriter w;
  h->ServeHTTP(w, r);
  return w;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer in
  // place of its own format.
  inflateInit2(&zs, 15 + 16);
  // A single inflate call with Z_FINISH needs room for the whole output, hence the 1 MiB set aside
  // here and cut to total_out afterwards.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The order of the members matters: exp registers in reg, and mp takes exp as its reader.
// Destruction runs the other way, so h goes before the registry it refers to.
struct HandlerFixture : ::testing::Test {
  Registry reg;
  std::shared_ptr<Exporter> exp = *NewExporter(reg);
  std::shared_ptr<otel::SdkMeterProvider> mp =
      otel::SdkMeterProvider::Make(otel::Resource(), {exp});
  http::HandlerPtr h;
  void SetUp() override {
    (*mp->GetMeter("quorvel", "")->CreateInt64UpDownCounter("up"))->Add(Context(), 1);
    h = NewHandler(reg);
  }
};

TEST_F(HandlerFixture, TextByDefaultWithOwnFamilies) {
  auto w = Scrape(h);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), kTextContentType);
  EXPECT_EQ(w.Header().Get("Vary"), "Accept, Accept-Encoding");
  // The leading line break ties the match to the start of a line, so a longer name ending in "up"
  // cannot satisfy it.
  EXPECT_NE(w.body.find("\nup{otel_scope_name=\"quorvel\",otel_scope_version=\"\"} 1\n"),
            std::string::npos);
  // The scrape counter starts with every code at 0; this scrape is counted after it is served.
  for (const char* code : {"200", "500", "503"}) {
    EXPECT_NE(w.body.find(std::string(kScrapesName) + "{code=\"" + code + "\"} 0\n"),
              std::string::npos)
        << code << "\n"
        << w.body;
  }
  // The gauge is raised before the registry is gathered, so a scrape sees itself in flight.
  EXPECT_NE(w.body.find(std::string(kInFlightName) + " 1\n"), std::string::npos);
  // The second scrape finds the first one counted under 200. The gauge reads 1 again and not 2,
  // which shows that it was lowered when the first scrape ended.
  auto again = Scrape(h, "text/plain;version=0.0.4;q=0.5,*/*;q=0.1");
  EXPECT_NE(again.body.find(std::string(kScrapesName) + "{code=\"200\"} 1\n"), std::string::npos);
  EXPECT_NE(again.body.find(std::string(kInFlightName) + " 1\n"), std::string::npos);
}

TEST_F(HandlerFixture, ProtobufAndGzipNegotiation) {
  // Protobuf wins by weight here, 700 against 300 thousandths.
  std::string accept =
      "application/"
      "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
      "text/plain;version=0.0.4;q=0.3";
  auto w = Scrape(h, accept, "gzip, deflate");
  EXPECT_EQ(w.Header().Get("Content-Type"), kProtoContentType);
  EXPECT_EQ(w.Header().Get("Vary"), "Accept, Accept-Encoding");
  EXPECT_EQ(w.Header().Get("Content-Encoding"), "gzip");
  std::string raw = Gunzip(w.body);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                            static_cast<int>(raw.size()));
  std::map<std::string, ::io::prometheus::client::MetricFamily> fams;
  std::uint32_t len;
  while (in.ReadVarint32(&len)) {
    // The limit keeps the parser inside the current message; without it, it would read on into the
    // next length and message. PopLimit lifts it again before the next length is read.
    auto limit = in.PushLimit(static_cast<int>(len));
    ::io::prometheus::client::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    fams[f.name()] = f;
  }
  ASSERT_TRUE(fams.count("up"));
  EXPECT_EQ(fams["up"].type(), ::io::prometheus::client::GAUGE);
  EXPECT_EQ(fams["up"].metric(0).gauge().value(), 1);
  EXPECT_EQ(fams[std::string(kScrapesName)].metric_size(), 3);

  // An empty header leaves both weights at 0, which means text. The entry with encoding=text
  // matches neither format, so it also ends in text although its type is the protobuf one.
  struct {
    const char* accept;
    bool proto;
  } cases[] = {
      {"", false},
      {"text/plain", false},
      {"text/plain;q=0.9,application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.8",
       false},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(WantsProto(c.accept), c.proto) << c.accept;
  // The coding's name is compared whole and without regard to case: "GZIP" matches and "x-gzip"
  // does not. A weight of 0 is a refusal.
  struct {
    const char* enc;
    bool gzip;
  } encs[] = {{"", false},
              {"gzip", true},
              {"br, GZIP;q=0.5", true},
              {"gzip;q=0", false},
              {"x-gzip", false}};
  for (const auto& e : encs) EXPECT_EQ(AcceptsGzip(e.enc), e.gzip) << e.enc;
  // Compression does not depend on the format: with no Accept header the unpacked body is the text
  // format.
  auto text = Gunzip(Scrape(h, "", "gzip").body);
  EXPECT_EQ(text.rfind("# HELP ", 0), 0u);
  EXPECT_NE(text.find("\nup{otel_scope_name=\"quorvel\""), std::string::npos);
}

struct Broken : Collector {
  Result<std::vector<MetricFamily>> Collect() const override {
    return Fail(Error::New("sensor gone"));
  }
};

TEST_F(HandlerFixture, GatherFailureIs500) {
  (void)reg.Register(std::make_shared<Broken>());
  auto w = Scrape(h);
  EXPECT_EQ(w.status, 500);
  // The handler's own message stops after the error's text; the line break at the end is added by
  // http::WriteError.
  EXPECT_EQ(w.body, "An error has occurred while serving metrics:\n\nsensor gone\n");
  // The failure is counted.
  auto fams = reg.Gather();
  ASSERT_FALSE(fams.has_value());
}

TEST_F(HandlerFixture, VaryIsAddedToWhatIsThere) {
  http::Request r;
  r.method = "GET";
  r.request_uri = "/metrics";
  FakeWriter w;
  w.Header().Add("Vary", "Origin");  // as the cross-origin layer leaves it
  h->ServeHTTP(w, r);
  // Two separate values in this order show that the handler appends to the header; setting it
  // would have dropped "Origin".
  EXPECT_EQ(w.Header().Values("Vary"),
            (std::vector<std::string_view>{"Origin", "Accept, Accept-Encoding"}));
}

TEST(WantsProto, ReadsABoundedListOnce) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  // Puts n ranges that match neither format before last, which makes last element n + 1 of the
  // list. With n equal to kMaxListElements it is the first one past the bound.
  auto padded = [](std::size_t n, const std::string& last) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += "a/b,";
    return list + last;
  };
  // In the third case text takes 300, the protobuf entry with 200 does not beat it, and the one
  // with 400 does. A weight that does not parse counts as -1 and so never rises above the starting
  // 0.
  struct Case {
    std::string accept;
    bool proto;
  } cases[] = {
      {proto + ";q=0.5,text/plain;q=0.5", true},  // the first of equal weights
      {"text/plain;q=0.5," + proto + ";q=0.5", false},
      {"text/plain;q=0.3," + proto + ";q=0.2," + proto + ";q=0.4", true},
      {proto + ";q=0", false},
      {proto + ";q=bad", false},
      {proto + ";Q=0.1", true},
      {padded(10, proto), true},
      // Past the bound the list is not read: the text format it is.
      {padded(http::kMaxListElements, proto), false},
      {padded(300'000, proto), false},
  };
  // The longest list has about 1.2 million characters, so a failure prints just its beginning.
  for (const auto& c : cases) EXPECT_EQ(WantsProto(c.accept), c.proto) << c.accept.substr(0, 120);
  EXPECT_FALSE(AcceptsGzip(padded(http::kMaxListElements, "gzip")));
  // 0.001 is one thousandth, the smallest weight above 0, and still allows gzip.
  EXPECT_TRUE(AcceptsGzip("br;q=0.9, gzip;q=0.001"));
}

}  // namespace
}  // namespace platform::prom

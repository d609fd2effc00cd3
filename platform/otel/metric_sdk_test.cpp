#include "platform/otel/metric_sdk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

namespace platform::otel {
namespace {

TEST(MeterProviderTest, AggregatesPerAttributeSet) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource({{"service.name", std::string("m")}}), {reader});
  auto meter = mp->GetMeter("app", "");
  EXPECT_EQ(meter, mp->GetMeter("app", ""));
  auto up = *meter->CreateInt64UpDownCounter("up");
  auto hits = *meter->CreateInt64Counter("hits", {"Hits.", "1"});
  auto lat = *meter->CreateFloat64Histogram("lat", {"", "ms"});
  Context ctx;
  up->Add(ctx, 1);
  up->Add(ctx, -3);
  hits->Add(ctx, 2, {{"b", std::string("x")}, {"a", std::int64_t{1}}});
  hits->Add(ctx, 3, {{"a", std::int64_t{1}}, {"b", std::string("x")}});   // same set, other order
  hits->Add(ctx, -7, {{"a", std::int64_t{1}}, {"b", std::string("x")}});  // ignored: monotonic
  hits->Add(ctx, 1, {{"a", std::int64_t{2}}});
  lat->Record(ctx, 0);
  lat->Record(ctx, 7.5);
  lat->Record(ctx, 20000);

  // Same name and kind gives the same instrument; another kind is an error.
  EXPECT_TRUE(meter->CreateInt64Counter("hits").has_value());
  EXPECT_FALSE(meter->CreateFloat64Histogram("hits").has_value());

  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  ASSERT_EQ(rm->scopes.size(), 1u);
  EXPECT_EQ(rm->scopes[0].scope.name, "app");
  const auto& ms = rm->scopes[0].metrics;
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].kind, InstrumentKind::kUpDownCounter);
  ASSERT_EQ(ms[0].points.size(), 1u);
  EXPECT_EQ(ms[0].points[0].value, -2);
  EXPECT_EQ(ms[1].description, "Hits.");
  ASSERT_EQ(ms[1].points.size(), 2u);
  EXPECT_EQ(ms[1].points[0].attributes[0].key, "a");  // sorted by key
  EXPECT_EQ(ms[1].points[0].value, 5);
  EXPECT_EQ(ms[1].points[1].value, 1);
  const auto& h = ms[2].points.at(0);
  EXPECT_EQ(h.count, 3u);
  EXPECT_DOUBLE_EQ(h.sum, 20007.5);
  EXPECT_EQ(h.bucket_counts.front(), 1u);  // le 0
  EXPECT_EQ(h.bucket_counts[2], 1u);       // (5, 10]
  EXPECT_EQ(h.bucket_counts.back(), 1u);   // +Inf
}

// A value counts in the first bucket whose upper bound is at least the value, for few bounds
// and for many (found in two ways), bound and unbound.
TEST(MeterProviderTest, HistogramBucketEdges) {
  for (std::size_t n : {3, 40}) {
    std::vector<double> bounds;
    for (std::size_t i = 0; i < n; ++i) bounds.push_back(static_cast<double>(i + 1));
    auto reader = std::make_shared<MetricReader>();
    auto mp = SdkMeterProvider::Make(Resource(), {reader});
    auto h = *mp->GetMeter("m", "")->CreateFloat64Histogram("h", {"", "", bounds});
    auto bound = h->Bind({{"k", std::string("v")}});
    // value: the bucket it belongs in
    std::vector<std::pair<double, std::size_t>> cases = {
        {-1, 0}, {1, 0}, {1.5, 1}, {2, 1}, {static_cast<double>(n), n - 1}, {n + 0.5, n}};
    for (auto [value, want] : cases) {
      h->Record(Context(), value);
      bound->Record(value);
    }
    auto rm = reader->Collect();
    ASSERT_TRUE(rm.has_value());
    const auto& points = rm->scopes.at(0).metrics.at(0).points;
    ASSERT_EQ(points.size(), 2u);
    for (const auto& p : points) {
      std::vector<std::uint64_t> want(n + 1, 0);
      for (auto [value, bucket] : cases) ++want[bucket];
      EXPECT_EQ(p.bucket_counts, want) << n << " bounds";
    }
  }
}

// A bound instrument adds to the very point of its attribute set, whatever the order it was
// given in, and keeps the instrument's rules (monotonic counters, NaN dropped).
TEST(MeterProviderTest, BoundInstrumentsShareThePointOfTheirSet) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  auto meter = mp->GetMeter("app", "");
  auto hits = *meter->CreateInt64Counter("hits");
  auto lat = *meter->CreateFloat64Histogram("lat");
  Context ctx;
  Attributes set{{"route", std::string("r")}, {"code", std::int64_t{200}}};
  hits->Add(ctx, 2, set);
  auto bound = hits->Bind(set);
  bound->Add(3);
  bound->Add(-9);  // ignored: monotonic
  hits->Bind({{"code", std::int64_t{404}}})->Add(1);
  auto blat = lat->Bind(set);
  blat->Record(7.5);
  blat->Record(std::nan(""));  // ignored
  lat->Record(ctx, 20, set);

  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  const auto& ms = rm->scopes.at(0).metrics;
  ASSERT_EQ(ms.size(), 2u);
  ASSERT_EQ(ms[0].points.size(), 2u);
  for (const auto& p : ms[0].points) {
    ASSERT_FALSE(p.attributes.empty());
    EXPECT_EQ(p.attributes[0].key, "code");  // sorted by key
    EXPECT_EQ(p.value, p.attributes.size() == 2 ? 5 : 1);
  }
  ASSERT_EQ(ms[1].points.size(), 1u);
  EXPECT_EQ(ms[1].points[0].count, 2u);
  EXPECT_DOUBLE_EQ(ms[1].points[0].sum, 27.5);
}

// Asynchronous instruments report what their callbacks give at each collection, summed over
// the callbacks for one attribute set; a callback whose registration is gone is not called;
// a name keeps one kind.
TEST(MeterProviderTest, ObservableInstruments) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  auto meter = mp->GetMeter("app", "");
  std::int64_t open = 3, accepted = 10;
  Attributes a{{"port", std::int64_t{1}}};
  auto open_reg = meter->CreateInt64ObservableUpDownCounter(
      "open", {}, [&](Int64Observer& o) { o.Observe(open, a); });
  auto acc_reg = meter->CreateInt64ObservableCounter(
      "accepted", {"Accepted.", "{connection}"}, [&](Int64Observer& o) { o.Observe(accepted, a); });
  ASSERT_TRUE(open_reg.has_value() && acc_reg.has_value());
  // A second callback on the same instrument: another set, and the same set again.
  auto other = meter->CreateInt64ObservableUpDownCounter("open", {}, [&](Int64Observer& o) {
    o.Observe(5, {{"port", std::int64_t{2}}});
    o.Observe(1, a);
  });
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(meter->CreateInt64ObservableCounter("open", {}, [](Int64Observer&) {}));
  EXPECT_FALSE(meter->CreateInt64UpDownCounter("open").has_value());
  EXPECT_FALSE(meter->CreateInt64ObservableCounter("hits", {}, nullptr).has_value());

  // name: value per port, in the order of their sets
  using Values = std::map<std::string, std::vector<std::int64_t>>;
  auto collect = [&] {
    Values got;
    auto rm = reader->Collect();
    EXPECT_TRUE(rm.has_value());
    for (const auto& m : rm->scopes.at(0).metrics) {
      auto& v = got[m.name];
      for (const auto& p : m.points) {
        EXPECT_GT(p.time_unix_nano, 0);
        EXPECT_LE(p.start_unix_nano, p.time_unix_nano);
        v.push_back(p.value);
      }
      EXPECT_EQ(m.kind,
                m.name == "open" ? InstrumentKind::kUpDownCounter : InstrumentKind::kCounter);
    }
    return got;
  };
  EXPECT_EQ(collect(), (Values{{"open", {4, 5}}, {"accepted", {10}}}));
  open = 2;
  accepted = 12;
  EXPECT_EQ(collect(), (Values{{"open", {3, 5}}, {"accepted", {12}}}));
  other->reset();
  open_reg->reset();
  EXPECT_EQ(collect(), (Values{{"open", {}}, {"accepted", {12}}}));
}

TEST(MeterProviderTest, ReaderWithoutProviderFails) {
  auto reader = std::make_shared<MetricReader>();
  EXPECT_FALSE(reader->Collect().has_value());
  {
    auto mp = SdkMeterProvider::Make(Resource(), {reader});
    EXPECT_TRUE(reader->Collect().has_value());
  }
}

TEST(MeterProviderTest, ConcurrentUpdatesAndCollects) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  auto c = *mp->GetMeter("m", "")->CreateInt64Counter("c");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Half the writers go through bound instruments, one of them on a set the others use.
      if (t % 2 == 1) {
        auto b = c->Bind({{"t", std::int64_t{t - 1}}});
        for (int i = 0; i < 1000; ++i) b->Add(1);
        return;
      }
      for (int i = 0; i < 1000; ++i) c->Add(Context(), 1, {{"t", std::int64_t{i % 3}}});
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(reader->Collect().has_value());
  for (auto& t : ts) t.join();
  std::int64_t total = 0;
  auto last = reader->Collect();  // kept alive for the loop below
  ASSERT_TRUE(last.has_value());
  for (auto& p : last->scopes[0].metrics[0].points) total += p.value;
  EXPECT_EQ(total, 4000);
}

// More threads through bound handles than there are cells of their own: the first threads add
// to their own cells, the others to a shared one, and nothing is lost either way.
TEST(MeterProviderTest, ManyThreadsThroughBoundHandlesLoseNothing) {
  auto reader = std::make_shared<MetricReader>();
  auto mp = SdkMeterProvider::Make(Resource(), {reader});
  auto meter = mp->GetMeter("m", "");
  auto c = (*meter->CreateInt64Counter("c"))->Bind({{"k", std::string("v")}});
  auto h = (*meter->CreateFloat64Histogram("h"))->Bind({{"k", std::string("v")}});
  constexpr int kThreads = 24, kEach = 100000;
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      // All at once, so that the threads sharing a cell overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        c->Add(1);
        h->Record(1.0);
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(reader->Collect().has_value());
  for (auto& t : ts) t.join();
  auto rm = reader->Collect();
  ASSERT_TRUE(rm.has_value());
  const auto& metrics = rm->scopes[0].metrics;
  ASSERT_EQ(metrics.size(), 2u);
  for (const auto& m : metrics) {
    ASSERT_EQ(m.points.size(), 1u) << m.name;
    const auto& p = m.points[0];
    if (m.name == "c") {
      EXPECT_EQ(p.value, kThreads * kEach);
    } else {
      EXPECT_EQ(p.count, static_cast<std::uint64_t>(kThreads * kEach));
      EXPECT_DOUBLE_EQ(p.sum, kThreads * kEach * 1.0);
      std::uint64_t in_buckets = 0;
      for (auto n : p.bucket_counts) in_buckets += n;
      EXPECT_EQ(in_buckets, p.count);
    }
  }
}

}  // namespace
}  // namespace platform::otel

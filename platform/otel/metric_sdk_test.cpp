#include "platform/otel/metric_sdk.hpp"

#include <gtest/gtest.h>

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
  hits->Add(ctx, 3, {{"a", std::int64_t{1}}, {"b", std::string("x")}});  // same set, other order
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
    ts.emplace_back([&] {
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

}  // namespace
}  // namespace platform::otel

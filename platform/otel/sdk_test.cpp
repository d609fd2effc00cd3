#include "platform/otel/sdk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "platform/otel/metric_sdk.hpp"
#include "platform/otel/recorder.hpp"

namespace platform::otel {
namespace {

TraceId IdWithLow(std::uint64_t low) {
  TraceId id{};
  id[0] = 0xab;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  return id;
}

TEST(SamplerTest, RatioComparesLowHalfOfTraceId) {
  struct {
    double fraction;
    std::uint64_t low;
    bool want;
  } cases[] = {
      {0.5, 0x7fffffffffffffffULL, true},   // >> 1 is just below 2^62
      {0.5, 0x8000000000000000ULL, false},  // >> 1 is exactly 2^62
      {0.5, 0x0000000000000001ULL, true},  {0.5, 0xffffffffffffffffULL, false},
      {0.25, 0x3fffffffffffffffULL, true}, {0.25, 0x4000000000000000ULL, false},
      {1.0, 0xffffffffffffffffULL, true},  {2.5, 0xffffffffffffffffULL, true},
      {0.0, 0x0000000000000000ULL, false}, {-0.05, 0x0000000000000000ULL, false},
  };
  for (const auto& c : cases) {
    SamplingParameters p;
    p.trace_id = IdWithLow(c.low);
    EXPECT_EQ(TraceIdRatioBased(c.fraction)->ShouldSample(p), c.want)
        << c.fraction << " " << std::hex << c.low;
  }
  SamplingParameters p;
  p.trace_id = IdWithLow(1);
  EXPECT_TRUE(AlwaysSample()->ShouldSample(p));
  EXPECT_FALSE(NeverSample()->ShouldSample(p));
}

TEST(IdTest, RandomAndNonZero) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto t = NewTraceId();
    auto s = NewSpanId();
    ASSERT_NE(t, TraceId{});
    ASSERT_NE(s, SpanId{});
    seen.insert(Hex(t));
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// --- propagation ---

struct MapCarrier : TextMapCarrier {
  std::map<std::string, std::string, std::less<>> m;
  std::string_view Get(std::string_view key) const override {
    auto it = m.find(key);
    return it == m.end() ? std::string_view{} : std::string_view(it->second);
  }
  void Set(std::string_view key, std::string_view value) override { m[std::string(key)] = value; }
};

TEST(PropagatorTest, TraceParentTable) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string sid = "00f067aa0ba902b7";
  struct {
    std::string value;
    bool valid;
    bool sampled;
  } cases[] = {
      {"00-" + tid + "-" + sid + "-01", true, true},
      {"00-" + tid + "-" + sid + "-00", true, false},
      {"00-" + tid + "-" + sid + "-03", true, true},        // unknown flags ignored
      {"01-" + tid + "-" + sid + "-01-extra", true, true},  // later version, more fields
      {"01-" + tid + "-" + sid + "-01", true, true},
      {"00-" + tid + "-" + sid + "-01-extra", false, false},  // version 00 has no more fields
      {"01-" + tid + "-" + sid + "-01x", false, false},
      {"ff-" + tid + "-" + sid + "-01", false, false},
      {"00-00000000000000000000000000000000-" + sid + "-01", false, false},
      {"00-" + tid + "-0000000000000000-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + sid + "-01", false, false},  // upper case
      {"00-" + tid + "-" + sid + "-0g", false, false},
      {"00-" + tid + "-" + sid, false, false},
      {"00_" + tid + "_" + sid + "_01", false, false},
      {"", false, false},
  };
  TraceContextPropagator prop;
  for (const auto& c : cases) {
    MapCarrier carrier;
    carrier.m["traceparent"] = c.value;
    Context ctx = prop.Extract(Context::Background(), carrier);
    SpanContext sc = SpanFromContext(ctx)->GetContext();
    EXPECT_EQ(sc.IsValid(), c.valid) << c.value;
    if (!c.valid) continue;
    EXPECT_EQ(Hex(sc.trace_id), tid);
    EXPECT_EQ(Hex(sc.span_id), sid);
    EXPECT_EQ(sc.IsSampled(), c.sampled) << c.value;
    EXPECT_TRUE(sc.remote);
  }
}

TEST(PropagatorTest, TraceStateKeptWhenValidAndRoundTrips) {
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct {
    std::string state;
    std::string want;
  } cases[] = {
      {"congo=t61rcWkgMzE,rojo=00f067aa0ba902b7", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"},
      {"tenant@vendor=x", "tenant@vendor=x"},
      {"Upper=1", ""},  // keys are lower case
      {"novalue", ""},
      {"a=b=c", ""},
  };
  TraceContextPropagator prop;
  for (const auto& c : cases) {
    MapCarrier in;
    in.m["traceparent"] = tp;
    in.m["tracestate"] = c.state;
    Context ctx = prop.Extract(Context::Background(), in);
    SpanContext sc = SpanFromContext(ctx)->GetContext();
    ASSERT_TRUE(sc.IsValid()) << c.state;
    EXPECT_EQ(sc.trace_state, c.want) << c.state;

    MapCarrier out;
    prop.Inject(ctx, out);
    EXPECT_EQ(out.m["traceparent"], tp);
    EXPECT_EQ(out.m.count("tracestate"), c.want.empty() ? 0u : 1u);
  }
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  EXPECT_FALSE(ValidTraceState(many));
}

// The header lines are one list: members from every line, a fault in any line or over the
// member limit discards the whole, and a long list keeps its short members from the front.
TEST(PropagatorTest, TraceStateCombinesLines) {
  auto member = [](std::string key, std::size_t len) {
    return key + "=" + std::string(len - key.size() - 1, 'x');
  };
  auto members = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += (s.empty() ? "" : ",") + ("k" + std::to_string(i)) + "=v";
    return s;
  };
  std::string m1 = member("m1", 120), m2 = member("m2", 120), m3 = member("m3", 120),
              m4 = member("m4", 120), m5 = member("m5", 120), big = member("big", 200);
  struct {
    const char* what;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"two lines", {"a=1", "b=2"}, "a=1,b=2"},
      {"empty members and blanks", {"a=1, ", " ,\tb=2 "}, "a=1,b=2"},
      {"key repeated across lines", {"a=1", "a=2"}, ""},
      {"one bad line", {"a=1", "B=2"}, ""},
      {"32 members over two lines", {members(0, 20), members(20, 32)}, members(0, 32)},
      {"33 members over two lines", {members(0, 20), members(20, 33)}, ""},
      {"over 512: long member first, then from the end",
       {m1 + "," + big, m2 + "," + m3 + "," + m4 + "," + m5},
       m1 + "," + m2 + "," + m3 + "," + m4},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.lines.begin(), c.lines.end());
    std::string got = CombineTraceState(views);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), kMaxTraceStateLength) << c.what;
  }
}

TEST(PropagatorTest, InjectsNothingWithoutSpan) {
  MapCarrier out;
  TraceContextPropagator().Inject(Context::Background(), out);
  EXPECT_TRUE(out.m.empty());
}

// --- provider and batch processor ---

// Records batches; may block each export until released.
struct FakeExporter : SpanExporter {
  std::mutex mu;
  std::vector<std::vector<SpanData>> batches;
  std::atomic<bool> block{false};
  std::atomic<int> shutdowns{0};
  std::atomic<int> calls{0};

  std::atomic<bool> fail{false};

  Error Export(const Context& ctx, const std::vector<SpanData>& spans) override {
    ++calls;
    while (block.load()) {
      if (ctx.Done().WaitFor(std::chrono::milliseconds(5))) return ctx.Err();
    }
    if (fail.load()) return Error::New("refused");
    std::lock_guard l(mu);
    batches.push_back(spans);
    return {};
  }
  Error Shutdown(const Context&) override {
    ++shutdowns;
    return {};
  }
  std::size_t Count() {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (auto& b : batches) n += b.size();
    return n;
  }
};

SpanData Named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

BatchOptions Slow() {
  BatchOptions o;
  o.schedule_delay = std::chrono::hours(1);  // only batches, flushes and shut-down export
  return o;
}

TEST(BatchSpanProcessorTest, FullQueueDropsWithoutBlocking) {
  auto exp = std::make_shared<FakeExporter>();
  exp->block = true;
  BatchOptions o = Slow();
  o.max_queue_size = 4;
  o.max_export_batch_size = 4;
  BatchSpanProcessor bsp(exp, o);
  // The first four fill a batch that the worker takes and blocks on; four more refill the
  // queue; the rest must be dropped at once.
  for (int i = 0; i < 4; ++i) bsp.OnEnd(Named("a"));
  for (int i = 0; i < 500 && exp->calls == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < 200 && bsp.Dropped() == 0; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    bsp.OnEnd(Named("b"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(bsp.Dropped(), 0u);
  exp->block = false;
  EXPECT_FALSE(bsp.Shutdown(Context::Background()));
  EXPECT_EQ(exp->Count(), 8u);
  EXPECT_EQ(exp->shutdowns.load(), 1);
}

// Large spans fill the queue's bytes long before its span count: the rest are dropped, and
// what waits never holds more than the bound.
TEST(BatchSpanProcessorTest, QueueBoundedInBytes) {
  auto exp = std::make_shared<FakeExporter>();
  BatchOptions o = Slow();
  o.max_queue_bytes = 64 << 10;
  BatchSpanProcessor bsp(exp, o);
  SpanData big = Named("big");
  big.attributes = {{"blob", std::string(10 << 10, 'x')}};
  const std::size_t each = SpanBytes(big);
  ASSERT_GT(each, 10u << 10);
  for (int i = 0; i < 100; ++i) bsp.OnEnd(SpanData(big));
  EXPECT_EQ(bsp.Dropped(), 100 - o.max_queue_bytes / each);
  EXPECT_FALSE(bsp.Shutdown(Context::Background()));
  EXPECT_EQ(exp->Count(), o.max_queue_bytes / each);
}

// A reference to a process-wide slot's value stays with that value, alive, across a later
// change of the slot and a read of the new value on the same thread.
TEST(GlobalsTest, ReferencesStayWithTheirValue) {
  const std::shared_ptr<MeterProvider>& before = GetMeterProvider();
  MeterProvider* taken = before.get();
  std::weak_ptr<MeterProvider> alive = before;
  auto fresh = SdkMeterProvider::Make(Resource(), {});
  SetMeterProvider(fresh);
  EXPECT_EQ(GetMeterProvider().get(), fresh.get());
  EXPECT_EQ(before.get(), taken);
  EXPECT_FALSE(alive.expired());
}

// What the pipeline did reaches the process-wide meter provider: spans handed on, dropped for
// a full queue, exported and failed.
TEST(BatchSpanProcessorTest, CountsAsMetrics) {
  auto reader = std::make_shared<MetricReader>();
  SetMeterProvider(SdkMeterProvider::Make(Resource(), {reader}));
  auto exp = std::make_shared<FakeExporter>();
  BatchOptions o = Slow();
  o.max_queue_size = 2;
  o.max_export_batch_size = 2;
  BatchSpanProcessor bsp(exp, o);
  auto counts = [&] {
    std::map<std::string, std::int64_t> by;  // "<name> <error.type>"
    auto rm = reader->Collect();
    EXPECT_TRUE(rm.has_value());
    for (const auto& sc : rm->scopes) {
      for (const auto& m : sc.metrics) {
        for (const auto& p : m.points) {
          std::string type;
          for (const auto& a : p.attributes)
            if (a.key == "error.type") type = std::get<std::string>(a.value);
          by[m.name + " " + type] += p.value;
        }
      }
    }
    return by;
  };
  // Every count is there from the start.
  EXPECT_EQ(counts(), (std::map<std::string, std::int64_t>{
                          {"otel.sdk.exporter.span.exported ", 0},
                          {"otel.sdk.exporter.span.exported _OTHER", 0},
                          {"otel.sdk.exporter.span.exported timeout", 0},
                          {"otel.sdk.processor.span.processed ", 0},
                          {"otel.sdk.processor.span.processed queue_full", 0}}));
  exp->fail = true;
  for (int i = 0; i < 2; ++i) bsp.OnEnd(Named("failed"));
  // The full batch may reach the exporter before the flush is asked for, and then the flush
  // itself exports nothing and reports no failure; either way the batch has gone, and failed,
  // once the flush returns (the failure is counted below).
  static_cast<void>(bsp.ForceFlush(Context::Background()));
  EXPECT_GE(exp->calls.load(), 1);
  exp->fail = false;
  exp->block = true;
  for (int i = 0; i < 2; ++i) bsp.OnEnd(Named("sent"));
  for (int i = 0; i < 500 && exp->calls < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < 5; ++i) bsp.OnEnd(Named("more"));  // two wait, the rest are dropped
  exp->block = false;
  EXPECT_FALSE(bsp.Shutdown(Context::Background()));
  auto by = counts();
  EXPECT_EQ(by["otel.sdk.exporter.span.exported _OTHER"], 2);
  EXPECT_EQ(by["otel.sdk.exporter.span.exported "], 4);
  EXPECT_EQ(by["otel.sdk.processor.span.processed "], 6);
  EXPECT_EQ(by["otel.sdk.processor.span.processed queue_full"], 3);
  EXPECT_EQ(bsp.Dropped(), 3u);
}

TEST(BatchSpanProcessorTest, ShutdownExportsQueuedInBatches) {
  auto exp = std::make_shared<FakeExporter>();
  BatchOptions o = Slow();
  o.max_export_batch_size = 3;
  o.max_queue_size = 100;
  {
    BatchSpanProcessor bsp(exp, o);
    exp->block = true;  // hold the worker so the spans stay queued
    for (int i = 0; i < 20; ++i) bsp.OnEnd(Named(std::to_string(i)));
    exp->block = false;
    EXPECT_FALSE(bsp.Shutdown(Context::Background()));
    bsp.OnEnd(Named("late"));  // after shut-down: dropped
  }
  EXPECT_EQ(exp->Count(), 20u);
  // Every span once, in the order they ended, whatever the batches' sizes.
  std::vector<std::string> names;
  for (auto& b : exp->batches) {
    EXPECT_LE(b.size(), 3u);
    for (auto& span : b) names.push_back(span.name);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(names, want);
}

// Several threads end spans while exported batches come back to them to be freed: every span
// is exported once and after the thread's earlier ones, none is lost or freed twice (the
// sanitizer builds watch the memory).
TEST(BatchSpanProcessorTest, ConcurrentEndsExportEverySpanOnce) {
  auto exp = std::make_shared<FakeExporter>();
  BatchOptions o = Slow();
  o.max_export_batch_size = 8;
  o.max_queue_size = 100000;  // no drops
  BatchSpanProcessor bsp(exp, o);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&bsp, t] {
      for (int i = 0; i < kEach; ++i)
        bsp.OnEnd(Named(std::to_string(t * kEach + i) + std::string(20, 'x')));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bsp.Shutdown(Context::Background()));
  EXPECT_EQ(bsp.Dropped(), 0u);
  std::set<std::string> names;
  int last[kThreads] = {-1, -1, -1, -1};  // each thread's spans come out in the order they ended
  std::lock_guard l(exp->mu);
  for (auto& b : exp->batches) {
    for (auto& span : b) {
      EXPECT_TRUE(names.insert(span.name).second) << span.name;
      int n = std::stoi(span.name);
      EXPECT_GT(n % kEach, last[n / kEach]) << span.name;
      last[n / kEach] = n % kEach;
    }
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Spans that end while batches are being taken come out in the order they ended, however the
// waiting spans lie in the queue's room as it is reused and grows.
TEST(BatchSpanProcessorTest, EndOrderKeptWhileBatchesAreTaken) {
  auto exp = std::make_shared<FakeExporter>();
  BatchOptions o = Slow();
  o.max_export_batch_size = 50;
  o.max_queue_size = 100000;  // no drops
  constexpr int kSpans = 20000;
  {
    BatchSpanProcessor bsp(exp, o);
    for (int i = 0; i < kSpans; ++i) {
      bsp.OnEnd(Named(std::to_string(i)));
      if (i % 997 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let it catch up
    }
    EXPECT_FALSE(bsp.Shutdown(Context::Background()));
    EXPECT_EQ(bsp.Dropped(), 0u);
  }
  std::lock_guard l(exp->mu);
  EXPECT_GT(exp->batches.size(), 2u);
  int want = 0;
  for (auto& b : exp->batches) {
    for (auto& span : b) {
      ASSERT_EQ(span.name, std::to_string(want)) << "after " << want << " in order";
      ++want;
    }
  }
  EXPECT_EQ(want, kSpans);
}

TEST(BatchSpanProcessorTest, ShutdownBoundedByDeadline) {
  auto exp = std::make_shared<FakeExporter>();
  exp->block = true;
  BatchOptions o = Slow();
  o.max_export_batch_size = 1;
  BatchSpanProcessor bsp(exp, o);
  // One export in flight and two batches still queued when the shut-down begins.
  for (int i = 0; i < 3; ++i) bsp.OnEnd(Named("stuck"));
  for (int i = 0; i < 500 && exp->calls == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  Error err = bsp.Shutdown(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(exp->Count(), 0u);
  EXPECT_EQ(exp->calls.load(), 1);  // nothing more is attempted once the time is up
  EXPECT_EQ(bsp.Dropped(), 2u);
}

TEST(BatchSpanProcessorTest, TimerAndForceFlushExport) {
  auto exp = std::make_shared<FakeExporter>();
  BatchOptions o;
  o.schedule_delay = std::chrono::milliseconds(20);
  BatchSpanProcessor bsp(exp, o);
  bsp.OnEnd(Named("timer"));
  for (int i = 0; i < 200 && exp->Count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(exp->Count(), 1u);
  bsp.OnEnd(Named("flush"));
  EXPECT_FALSE(bsp.ForceFlush(Context::Background()));
  EXPECT_EQ(exp->Count(), 2u);
}

TEST(BatchOptionsTest, Environment) {
  setenv("OTEL_BSP_MAX_QUEUE_SIZE", "100", 1);
  setenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "500", 1);  // clipped to the queue
  setenv("OTEL_BSP_SCHEDULE_DELAY", "250", 1);
  setenv("OTEL_BSP_EXPORT_TIMEOUT", "-1", 1);  // ignored
  BatchOptions o = BatchOptions::FromEnv();
  unsetenv("OTEL_BSP_MAX_QUEUE_SIZE");
  unsetenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE");
  unsetenv("OTEL_BSP_SCHEDULE_DELAY");
  unsetenv("OTEL_BSP_EXPORT_TIMEOUT");
  EXPECT_EQ(o.max_queue_size, 100u);
  EXPECT_EQ(o.max_export_batch_size, 100u);
  EXPECT_EQ(o.schedule_delay, std::chrono::milliseconds(250));
  EXPECT_EQ(o.export_timeout, std::chrono::milliseconds(30000));
  // Values out of range or half numbers are not clamped or half read: the defaults stay.
  setenv("OTEL_BSP_MAX_QUEUE_SIZE", "99999999999", 1);
  setenv("OTEL_BSP_SCHEDULE_DELAY", "250ms", 1);
  setenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "0", 1);
  BatchOptions d = BatchOptions::FromEnv();
  unsetenv("OTEL_BSP_MAX_QUEUE_SIZE");
  unsetenv("OTEL_BSP_SCHEDULE_DELAY");
  unsetenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE");
  EXPECT_EQ(d.max_queue_size, 2048u);
  EXPECT_EQ(d.max_export_batch_size, 512u);
  EXPECT_EQ(d.schedule_delay, std::chrono::milliseconds(5000));
}

TEST(SpanLimitsTest, Environment) {
  struct {
    std::vector<std::pair<const char*, const char*>> env;
    SpanLimits want;
  } cases[] = {
      {{}, {512, 128, 128, 128}},
      {{{"OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "64"}, {"OTEL_ATTRIBUTE_COUNT_LIMIT", "9"}},
       {64, 9, 128, 9}},
      // The span's own variables win over the general ones.
      {{{"OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "64"},
        {"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "32"},
        {"OTEL_ATTRIBUTE_COUNT_LIMIT", "9"},
        {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "5"},
        {"OTEL_SPAN_EVENT_COUNT_LIMIT", "0"},
        {"OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "2"}},
       {32, 5, 0, 2}},
      // Malformed values leave the defaults.
      {{{"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "-1"}, {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "x"}},
       {512, 128, 128, 128}},
      // A malformed span variable (a blank is no digit) gives way to the general one.
      {{{"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", " 32"},
        {"OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "64"}},
       {64, 128, 128, 128}},
  };
  for (const auto& c : cases) {
    for (auto [k, v] : c.env) setenv(k, v, 1);
    SpanLimits got = SpanLimits::FromEnv();
    for (auto [k, v] : c.env) unsetenv(k);
    std::string what = c.env.empty() ? "defaults" : c.env.back().first;
    EXPECT_EQ(got.attribute_value_length, c.want.attribute_value_length) << what;
    EXPECT_EQ(got.attribute_count, c.want.attribute_count) << what;
    EXPECT_EQ(got.event_count, c.want.event_count) << what;
    EXPECT_EQ(got.event_attribute_count, c.want.event_attribute_count) << what;
  }
}

TEST(SpanLimitsTest, CutLengthCountsCharacters) {
  struct {
    std::string text;
    std::size_t max;
    std::size_t want;
  } cases[] = {
      {"abcdef", 4, 4},
      {"abc", 4, 3},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, 4},  // two-byte characters stay whole
      {"a\xf0\x9f\x98\x80"
       "b",
       2, 5},                             // a four-byte one too
      {std::string(100, '\x80'), 3, 12},  // stray continuation bytes: four to a character
      {"abc", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CutLength(c.text, c.max), c.want) << c.text.size();
}

// Whatever the instrumentation sets, one span holds what the limits allow.
TEST(SpanLimitsTest, SpansKeepWithinLimits) {
  auto proc = std::make_shared<CollectingProcessor>();
  TracerProviderOptions opts{AlwaysSample(), {}, {proc}};
  opts.limits = {8, 3, 2, 1};
  auto tp = SdkTracerProvider::Make(std::move(opts));
  SpanStartOptions so;
  so.attributes = {{"start", std::string(1000, 's')}};
  auto [ctx, span] =
      tp->GetTracer("t", "")->Start(Context::Background(), std::string(1 << 20, 'n'), so);
  span->SetAttribute("one", std::string(1 << 20, 'a'));
  span->SetAttributes({{"two", std::int64_t{2}}, {"three", true}, {"one", std::string("short")}});
  for (int i = 0; i < 5; ++i)
    span->AddEvent("event-" + std::to_string(i), {{"x", std::string(50, 'x')}, {"y", true}});
  span->End();
  ASSERT_EQ(proc->ended.size(), 1u);
  const SpanData& d = proc->ended[0];
  EXPECT_EQ(d.name, "nnnnnnnn");
  ASSERT_EQ(d.attributes.size(), 3u);  // "three" came past the count
  EXPECT_EQ(std::get<std::string>(d.attributes[0].value), "ssssssss");
  EXPECT_EQ(d.attributes[1].key, "one");
  EXPECT_EQ(std::get<std::string>(d.attributes[1].value), "short");  // a known key still changes
  EXPECT_EQ(d.attributes[2].key, "two");
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].name, "event-1");
  ASSERT_EQ(d.events[1].attributes.size(), 1u);
  EXPECT_EQ(std::get<std::string>(d.events[1].attributes[0].value), "xxxxxxxx");
  EXPECT_LT(SpanBytes(d), 2048u);
}

TEST(TracerProviderTest, ChildrenSamplingAndShutdown) {
  auto proc = std::make_shared<CollectingProcessor>();
  auto tp = SdkTracerProvider::Make(
      {AlwaysSample(), Resource({{"service.name", std::string("svc")}}), {proc}});
  auto tracer = tp->GetTracer("scope", "1.0");
  auto [c1, parent] = tracer->Start(Context::Background(), "parent");
  auto [c2, child] = tracer->Start(c1, "child");
  // A repeated key keeps its first place and its last value, within one call and across calls.
  child->SetAttributes({{"a", std::int64_t{1}},
                        {"k", std::int64_t{1}},
                        {"a", std::int64_t{3}},
                        {"b", true},
                        {"a", std::int64_t{4}}});
  child->SetAttribute("k", std::int64_t{2});
  child->SetAttributes({{"b", false}, {"c", 0.5}});
  child->End();
  child->End();  // once only
  parent->End();
  EXPECT_EQ(parent->Provider(), tp);
  ASSERT_EQ(proc->ended.size(), 2u);
  const SpanData& c = proc->ended[0];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.parent_span_id, parent->GetContext().span_id);
  EXPECT_EQ(c.context.trace_id, parent->GetContext().trace_id);
  ASSERT_EQ(c.attributes.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& a : c.attributes) keys.push_back(a.key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "k", "b", "c"}));
  EXPECT_EQ(std::get<std::int64_t>(c.attributes[0].value), 4);
  EXPECT_EQ(std::get<std::int64_t>(c.attributes[1].value), 2);
  EXPECT_FALSE(std::get<bool>(c.attributes[2].value));
  ASSERT_TRUE(c.scope);
  EXPECT_EQ(c.scope->name, "scope");
  EXPECT_EQ(std::get<std::string>(*c.resource->Get("service.name")), "svc");
  EXPECT_LE(c.start_unix_nano, c.end_unix_nano);
  {
    // Attributes given at the start count as set first.
    SpanStartOptions so;
    so.attributes = {{"s", std::int64_t{1}}, {"t", true}};
    auto [c4, started] = tracer->Start(Context::Background(), "started", so);
    started->SetAttribute("s", std::int64_t{2});
    started->End();
    ASSERT_EQ(proc->ended.size(), 3u);
    const auto& as = proc->ended[2].attributes;
    ASSERT_EQ(as.size(), 2u);
    EXPECT_EQ(as[0].key, "s");
    EXPECT_EQ(std::get<std::int64_t>(as[0].value), 2);
    proc->ended.pop_back();
  }
  {
    // A key given as text of its own is the same key as the literal of that text.
    auto [c5, mixed] = tracer->Start(Context::Background(), "mixed");
    mixed->SetAttributes({{"a", std::int64_t{1}}, {std::string("b"), true}});
    mixed->SetAttribute(std::string("a"), std::int64_t{2});
    mixed->SetAttributes({{"b", false}, {std::string_view("b"), true}});
    mixed->End();
    ASSERT_EQ(proc->ended.size(), 3u);
    const auto& as = proc->ended[2].attributes;
    ASSERT_EQ(as.size(), 2u);
    EXPECT_EQ(as[0].key, "a");
    EXPECT_EQ(std::get<std::int64_t>(as[0].value), 2);
    EXPECT_EQ(as[1].key, "b");
    EXPECT_TRUE(std::get<bool>(as[1].value));
    proc->ended.pop_back();
  }
  {
    // The ended spans that a processor keeps do not keep the provider: once nothing else holds
    // it, it goes (and with it its processors).
    std::weak_ptr<SdkTracerProvider> gone;
    auto keeper = std::make_shared<CollectingProcessor>();
    {
      auto short_lived = SdkTracerProvider::Make({AlwaysSample(), {}, {keeper}});
      gone = short_lived;
      short_lived->GetTracer("s", "")->Start(Context::Background(), "kept").second->End();
    }
    EXPECT_EQ(keeper->ended.size(), 1u);
    EXPECT_TRUE(gone.expired());
  }

  // A span that is not sampled is valid, records nothing and still names its provider.
  auto off = SdkTracerProvider::Make({NeverSample(), {}, {proc}});
  auto [c3, dropped] = off->GetTracer("x", "")->Start(Context::Background(), "dropped");
  EXPECT_TRUE(dropped->GetContext().IsValid());
  EXPECT_FALSE(dropped->IsRecording());
  EXPECT_FALSE(dropped->GetContext().IsSampled());
  EXPECT_EQ(dropped->Provider(), off);
  dropped->End();
  EXPECT_EQ(proc->ended.size(), 2u);

  // A remote parent's trace is joined whatever its sampled flag (the sampler alone decides).
  SpanContext remote = ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  auto [c4, joined] =
      tracer->Start(ContextWithRemoteSpanContext(Context::Background(), remote), "joined");
  EXPECT_EQ(joined->GetContext().trace_id, remote.trace_id);
  EXPECT_TRUE(joined->GetContext().IsSampled());

  EXPECT_FALSE(tp->Shutdown(Context::Background()));
  joined->End();  // after shut-down: not processed
  auto [c5, late] = tracer->Start(Context::Background(), "late");
  EXPECT_FALSE(late->IsRecording());
  EXPECT_EQ(proc->ended.size(), 2u);
}

TEST(ResourceTest, DefaultAndEnvironment) {
  unsetenv("OTEL_SERVICE_NAME");
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  Resource r = DefaultResource();
  EXPECT_EQ(std::get<std::string>(*r.Get("service.name")), "unknown_service:otel_test");
  EXPECT_NE(r.Get("telemetry.sdk.language"), nullptr);
  EXPECT_NE(r.Get("telemetry.sdk.name"), nullptr);
  EXPECT_NE(r.Get("telemetry.sdk.version"), nullptr);

  setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=fromattrs,team=a%20b", 1);
  r = DefaultResource();
  EXPECT_EQ(std::get<std::string>(*r.Get("service.name")), "fromattrs");
  EXPECT_EQ(std::get<std::string>(*r.Get("team")), "a b");
  setenv("OTEL_SERVICE_NAME", "fromname", 1);
  r = DefaultResource();
  EXPECT_EQ(std::get<std::string>(*r.Get("service.name")), "fromname");
  setenv("OTEL_RESOURCE_ATTRIBUTES", "broken", 1);
  unsetenv("OTEL_SERVICE_NAME");
  r = DefaultResource();
  EXPECT_EQ(std::get<std::string>(*r.Get("service.name")), "unknown_service:otel_test");
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
}

// A service's resource: its name, the attributes of the environment beside it, and a name
// from OTEL_SERVICE_NAME alone over its own.
TEST(ResourceTest, ServiceResource) {
  struct {
    const char* attributes;    // null: unset
    const char* service_name;  // null: unset
    std::string want_name;
    const char* want_team;  // null: no "team"
    std::size_t want_count;
  } cases[] = {
      {nullptr, nullptr, "svc", nullptr, 1},
      {"team=a%20b,service.name=fromattrs", nullptr, "svc", "a b", 2},
      {"team=x", "fromname", "fromname", "x", 2},
      {"broken", nullptr, "svc", nullptr, 1},
  };
  for (const auto& c : cases) {
    for (auto [k, v] : {std::pair{"OTEL_RESOURCE_ATTRIBUTES", c.attributes},
                        std::pair{"OTEL_SERVICE_NAME", c.service_name}}) {
      if (v) {
        setenv(k, v, 1);
      } else {
        unsetenv(k);
      }
    }
    Resource r = ServiceResource("svc");
    unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    unsetenv("OTEL_SERVICE_NAME");
    std::string what = c.attributes ? c.attributes : "(unset)";
    EXPECT_EQ(std::get<std::string>(*r.Get("service.name")), c.want_name) << what;
    if (c.want_team) {
      ASSERT_NE(r.Get("team"), nullptr) << what;
      EXPECT_EQ(std::get<std::string>(*r.Get("team")), c.want_team);
    } else {
      EXPECT_EQ(r.Get("team"), nullptr) << what;
    }
    EXPECT_EQ(r.attributes().size(), c.want_count) << what;
    EXPECT_EQ(r.Get("telemetry.sdk.name"), nullptr) << what;
  }
}

}  // namespace
}  // namespace platform::otel

#include "pkg/cron/cron.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/lg/keys.hpp"
#include "platform/otel/recorder.hpp"

namespace kelvane::cron {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::Time;
using platform::otel::RecordedSpan;

constexpr const char* kTickSpan = "kelvane::cron::cron::run";
constexpr const char* kUseSpan = "kelvane::locker::Locked<T>::Use";

struct SchedulerTest : ::testing::Test {
  std::shared_ptr<platform::otel::RecordingProvider> provider =
      std::make_shared<platform::otel::RecordingProvider>();
  Context ctx = lg::toContext(Context::Background(), lg::tracerKey,
                              std::shared_ptr<platform::otel::Tracer>(provider->GetTracer("", "")));
  std::shared_ptr<Scheduler> sched = New(40ms);

  std::size_t Queued() {
    auto st = locker::Copy(sched->core()->holder(), Context());
    return st ? st->queue.size() : 99;
  }
  std::vector<RecordedSpan> Named(std::string_view name) {
    std::vector<RecordedSpan> out;
    for (auto& s : provider->Spans()) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> Events(const RecordedSpan& s) {
    std::vector<std::string> names;
    for (const auto& e : s.events) names.push_back(e.name);
    return names;
  }
};

// Polls until pred holds, for at most a generous limit, so a regression fails rather than
// hangs; tells whether pred came to hold.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits up to a generous limit until n tasks have arrived; tells whether they did.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool ArriveAndWait(int n) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return arrived >= n; });
  }
};

TEST_F(SchedulerTest, EveryTickLeavesItsSpan) {
  auto [run_ctx, cancel] = platform::WithCancel(ctx);
  Error err = Error::New("not returned");
  std::thread loop([&, run_ctx = run_ctx] { err = sched->Run(run_ctx); });
  // The first tick at once, then one per granularity.
  bool ticked = Eventually([&] { return Named(kUseSpan).size() >= 3; });
  cancel();
  loop.join();
  ASSERT_TRUE(ticked);
  EXPECT_FALSE(err);
  sched.reset();  // waits for ticks still running

  auto ticks = Named(kTickSpan);
  ASSERT_GE(ticks.size(), 3u);
  for (const auto& tick : ticks) {
    EXPECT_TRUE(tick.ended);
    EXPECT_EQ(tick.Attr("tick"), nullptr);
    EXPECT_EQ(tick.Attr("count"), nullptr);
  }
  for (const auto& use : Named(kUseSpan)) {
    ASSERT_NE(use.Attr("typeOf"), nullptr);
    EXPECT_EQ(std::get<std::string>(*use.Attr("typeOf")), "cron.state");
    const RecordedSpan* parent = nullptr;
    for (const auto& tick : ticks) {
      if (tick.context.span_id == use.parent) parent = &tick;
    }
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(parent->events.size(), 1u);
    EXPECT_TRUE(parent->events[0].name.starts_with("Cron Run: ")) << parent->events[0].name;
  }
}

TEST_F(SchedulerTest, QueuedTaskRunsOnceAtTheFirstTick) {
  std::mutex mu;
  std::vector<Time> times;
  sched->RunOnce(ctx, [&](const Context&, const Time& t) {
    std::lock_guard lock(mu);
    times.push_back(t);
    return Error();
  });
  EXPECT_EQ(Queued(), 1u);
  auto before = std::chrono::steady_clock::now();
  auto [run_ctx, cancel] = platform::WithCancel(ctx);
  std::thread loop([&, run_ctx = run_ctx] { (void)sched->Run(run_ctx); });
  bool ticked = Eventually([&] { return Named(kUseSpan).size() >= 4; });
  cancel();
  loop.join();
  ASSERT_TRUE(ticked);
  sched.reset();

  ASSERT_EQ(times.size(), 1u);
  // The start time: taken before the first tick's delay, with a monotonic reading.
  ASSERT_TRUE(times[0].mono.has_value());
  EXPECT_GE(*times[0].mono, before);
  RecordedSpan first;
  for (const auto& tick : Named(kTickSpan)) {
    if (tick.Attr("count") != nullptr) first = tick;
  }
  ASSERT_NE(first.Attr("tick"), nullptr);
  EXPECT_EQ(std::get<std::string>(*first.Attr("tick")), times[0].String());
  EXPECT_NE(std::get<std::string>(*first.Attr("tick")).find(" m=+"), std::string::npos);
  EXPECT_EQ(std::get<std::int64_t>(*first.Attr("count")), 1);
  EXPECT_EQ(first.events[0].name, "Cron Run: " + times[0].RFC822());
}

TEST_F(SchedulerTest, QueuedTasksAndMatchingJobsStartTogether) {
  Gate gate;
  auto waiter = [&](const Context&, const Time&) {
    return gate.ArriveAndWait(3) ? Error() : Error::New("tasks did not run together");
  };
  sched->RunOnce(ctx, waiter);
  sched->RunOnce(ctx, waiter);
  sched->NewCron("", waiter);
  sched->NewCron("0 0 31 2 *", waiter);  // never matches
  sched->core()->run(ctx, Time::Now());

  auto ticks = Named(kTickSpan);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(*ticks[0].Attr("count")), 3);
  auto events = Events(ticks[0]);
  ASSERT_EQ(events.size(), 2u);  // "Cron Run: " and one job, no error
  EXPECT_TRUE(events[0].starts_with("Cron Run: "));
  EXPECT_EQ(events[1], parse("", nullptr).String());
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(SchedulerTest, FailingTaskStopsNothing) {
  std::atomic<int> sibling = 0, job_runs = 0;
  sched->RunOnce(ctx, [](const Context&, const Time&) { return Error::New("boom"); });
  sched->RunOnce(ctx, [&](const Context&, const Time&) {
    std::this_thread::sleep_for(20ms);  // still running when its sibling has failed
    ++sibling;
    return Error();
  });
  sched->NewCron("", [&](const Context&, const Time&) {
    ++job_runs;
    return job_runs == 1 ? Error::New("job failed") : Error();
  });
  sched->core()->run(ctx, Time::Now());
  sched->core()->run(ctx, Time::Now());

  EXPECT_EQ(sibling, 1);
  EXPECT_EQ(job_runs, 2);
  auto ticks = Named(kTickSpan);
  ASSERT_EQ(ticks.size(), 2u);
  auto first = Events(ticks[0]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2], "exception");  // the first error only
  EXPECT_EQ(ticks[0].status, platform::otel::StatusCode::kUnset);
  EXPECT_EQ(Events(ticks[1]).size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(*ticks[1].Attr("count")), 1);
}

TEST_F(SchedulerTest, EndedContextLeavesTheQueue) {
  bool ran = false;
  auto mark = [&](const Context&, const Time&) {
    ran = true;
    return Error();
  };
  sched->RunOnce(ctx, mark);
  sched->NewCron("", mark);

  auto [ended, cancel] = platform::WithCancel(ctx);
  cancel();
  // RunOnce with an ended context queues nothing.
  sched->RunOnce(ended, mark);
  EXPECT_EQ(Queued(), 1u);
  // A tick whose context ends in its delay runs nothing and leaves the queue.
  sched->core()->run(ended, Time::Now());
  EXPECT_FALSE(ran);
  EXPECT_EQ(Queued(), 1u);
  auto ticks = Named(kTickSpan);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_TRUE(ticks[0].events.empty());
  EXPECT_TRUE(ticks[0].ended);

  // Copy on an ended context gives the context's error.
  auto copy = locker::Copy(sched->core()->holder(), ended);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), platform::ErrCanceled);
}

TEST_F(SchedulerTest, TaskMayQueueForTheNextTick) {
  std::atomic<int> second = 0;
  sched->RunOnce(ctx, [&](const Context& c, const Time&) {
    sched->RunOnce(c, [&](const Context&, const Time&) {
      ++second;
      return Error();
    });
    return Error();
  });
  sched->core()->run(ctx, Time::Now());
  EXPECT_EQ(second, 0);
  EXPECT_EQ(Queued(), 1u);
  sched->core()->run(ctx, Time::Now());
  EXPECT_EQ(second, 1);
}

// Ticks still running when Run returns are not awaited by Run; the scheduler waits for them
// when it is destroyed, so they never touch freed memory.
TEST_F(SchedulerTest, RunDoesNotWaitForTicks) {
  platform::Signal started, release;
  std::atomic<int> running = 0;
  sched->NewCron("", [&](const Context&, const Time&) {
    ++running;
    started.Fire();
    release.Wait();  // ignores its context
    --running;
    return Error();
  });
  auto [run_ctx, cancel] = platform::WithCancel(ctx);
  std::thread loop([&, run_ctx = run_ctx] { (void)sched->Run(run_ctx); });
  started.Wait();
  cancel();
  loop.join();
  EXPECT_GT(running, 0);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.Fire();
  });
  sched.reset();
  EXPECT_EQ(running, 0);
  releaser.join();
}

// A task that ignores its ended context holds neither the scheduler's destruction nor, through
// it, the process's stop for longer than the scheduler's bound.
TEST_F(SchedulerTest, DestructionWaitsForTicksABoundedTime) {
  auto started = std::make_shared<platform::Signal>();
  auto release = std::make_shared<platform::Signal>();
  auto finished = std::make_shared<platform::Signal>();
  sched->NewCron("", [started, release, finished](const Context&, const Time&) {
    started->Fire();
    release->Wait();
    finished->Fire();
    return Error();
  });
  auto [run_ctx, cancel] = platform::WithCancel(ctx);
  std::thread loop([&, run_ctx = run_ctx] { (void)sched->Run(run_ctx); });
  bool began = started->WaitFor(10s);
  cancel();
  loop.join();
  ASSERT_TRUE(began);

  // Destroyed on a thread of its own, so that a regression fails here instead of hanging.
  platform::Signal destroyed;
  std::thread destroyer([&] {
    sched.reset();
    destroyed.Fire();
  });
  bool returned = destroyed.WaitFor(kTickWaitLimit + 5s);
  release->Fire();
  destroyer.join();
  EXPECT_TRUE(returned);
  // The task left behind still runs to its end.
  EXPECT_TRUE(finished->WaitFor(10s));
}

TEST(SchedulerRunTest, GranularityMustBePositive) {
  for (auto granularity : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1),
                           std::chrono::nanoseconds(-60s)}) {
    // The loop's thread owns what it touches, so a loop that never returns can be left behind
    // and the test fails instead of hanging.
    auto sched = New(granularity);
    auto err = std::make_shared<Error>();
    auto returned = std::make_shared<platform::Signal>();
    auto [run_ctx, cancel] = platform::WithCancel(Context::Background());
    std::thread loop([sched, err, returned, run_ctx = run_ctx] {
      *err = sched->Run(run_ctx);
      returned->Fire();
    });
    bool at_once = returned->WaitFor(5s);
    cancel();
    if (!at_once) {
      loop.detach();
      ADD_FAILURE() << "Run did not return at once for " << granularity.count() << "ns";
      continue;
    }
    loop.join();
    EXPECT_TRUE(*err) << granularity.count();
  }
}

// Jobs added while ticks read the job list (run it under the thread sanitizer to see a race).
TEST_F(SchedulerTest, JobsMayBeAddedWhileRunning) {
  std::atomic<int> runs = 0;
  std::vector<std::thread> ticks;
  for (int i = 0; i < 8; ++i) {
    ticks.emplace_back([&] { sched->core()->run(ctx, Time::Now()); });
  }
  for (int i = 0; i < 200; ++i) {
    sched->NewCron("", [&](const Context&, const Time&) {
      ++runs;
      return Error();
    });
    std::this_thread::sleep_for(1ms);
  }
  for (std::thread& t : ticks) t.join();
  const int before = runs;
  sched->core()->run(ctx, Time::Now());
  EXPECT_EQ(runs - before, 200);  // every job added counts from the next tick
}

}  // namespace
}  // namespace kelvane::cron

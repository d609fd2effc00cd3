#include "platform/sync/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sync/spinlock.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, FiresOnceAndReleasesWaiters) {
  Signal s;
  std::atomic<int> calls = 0;
  s.OnFire([&] { ++calls; });
  auto removed = s.OnFire([&] { calls += 100; });
  s.Remove(removed);
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread waiter([&] { s.Wait(); });
  s.Fire();
  s.Fire();
  waiter.join();
  EXPECT_TRUE(s.Fired());
  EXPECT_EQ(calls, 1);
  // After firing, a new callback runs at once.
  EXPECT_EQ(s.OnFire([&] { ++calls; }), 0u);
  EXPECT_EQ(calls, 2);
}

TEST(TaskGroupTest, FirstErrorInOrderOfTime) {
  TaskGroup g;
  g.Go([&] {
    std::this_thread::sleep_for(200ms);
    return Error::New("late");
  });
  g.Go([&] { return Error::New("early"); });
  g.Go([] { return Error(); });
  EXPECT_EQ(g.Wait().Message(), "early");
}

TEST(TaskGroupTest, ExceptionBecomesError) {
  TaskGroup g;
  g.Go([]() -> Error { throw std::runtime_error("bad"); });
  Error e = g.Wait();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("bad"), std::string::npos);
}

TEST(TimerTest, RunsAndStops) {
  Signal ran;
  AfterFunc(std::chrono::steady_clock::now() + 5ms, [&] { ran.Fire(); });
  std::atomic<bool> stopped_ran = false;
  auto id = AfterFunc(std::chrono::steady_clock::now() + 1h, [&] { stopped_ran = true; });
  EXPECT_TRUE(StopTimer(id));
  EXPECT_FALSE(StopTimer(id));
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_FALSE(stopped_ran);
}

// The timer thread sleeps until the first timer is due and is woken only for earlier ones; a
// stopped timer leaves its wake-up behind. Timers after it, and before it, still run on time.
TEST(TimerTest, StoppedTimersLeaveOthersOnTime) {
  using Clock = std::chrono::steady_clock;
  struct {
    std::chrono::milliseconds stopped;  // due of a timer made and stopped first
    std::chrono::milliseconds due;      // of the one that must run
  } cases[] = {{50ms, 120ms}, {1h, 30ms}, {30ms, 30ms}};
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    EXPECT_TRUE(StopTimer(AfterFunc(t0 + c.stopped, [] {})));
    Signal ran;
    Clock::time_point when;
    AfterFunc(t0 + c.due, [&] {
      when = Clock::now();
      ran.Fire();
    });
    ASSERT_TRUE(ran.WaitFor(10s)) << c.stopped.count() << " " << c.due.count();
    EXPECT_GE(when, t0 + c.due);
  }
}

// Threads that add to one counter under the lock lose no addition (the thread sanitizer build
// also sees every access ordered by it), and a held lock is not taken again by try_lock.
TEST(SpinLockTest, ExcludesOtherHolders) {
  SpinLock mu;
  std::int64_t count = 0;  // guarded by mu
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard l(mu);
        count = count + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, std::int64_t{kThreads} * kEach);
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A scoped callback runs when the signal fires while it lives, and never after it is gone, on
// whatever way its scope was left.
TEST(SignalCallbackTest, RunsOnlyWhileItLives) {
  Signal fired_in_scope, fired_after;
  int runs = 0;
  {
    SignalCallback cb(fired_in_scope, [&] { ++runs; });
    fired_in_scope.Fire();
  }
  EXPECT_EQ(runs, 1);
  try {
    SignalCallback cb(fired_after, [&] { ++runs; });
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  fired_after.Fire();
  EXPECT_EQ(runs, 1);
  // On a signal that fired already it runs at once.
  SignalCallback late(fired_after, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace platform

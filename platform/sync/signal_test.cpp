#include "platform/sync/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace platform

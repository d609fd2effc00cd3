/*
 * Checks the scope guard by letting each guard append to a string that outlives it, then comparing
 * the text.
 */
#include "platform/scope/cleanup.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace platform {
namespace {

TEST(CleanupTest, RunsOnEveryWayOutUnlessCancelled) {
  std::string log;
  auto leave = [&](int how) {
    Cleanup note([&] { log += "ran;"; });
    if (how == 1) return;
    if (how == 2) throw std::runtime_error("out");
    if (how == 3) note.Cancel();
  };
  leave(0);
  leave(1);
  EXPECT_THROW(leave(2), std::runtime_error);
  leave(3);
  // Four calls leave three entries: falling through, returning and throwing each add one, the
  // cancelled guard none.
  EXPECT_EQ(log, "ran;ran;ran;");
}

TEST(CleanupTest, NestedGuardsRunInReverseOrder) {
  std::string order;
  {
    Cleanup first([&] { order += "1"; });
    Cleanup second([&] { order += "2"; });
  }
  EXPECT_EQ(order, "21");
}

}  // namespace
}  // namespace platform

/*
 * Checks the layout of logged lines through a capturing sink.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/proctest/process.hpp"

namespace platform::log {
namespace {

TEST(LogTest, LineLayout) {
  std::vector<std::string> lines;
  SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Println("# ", "EV_HTTP", "=", "", "(default)");
  Println("quorvel", "(devel)", 3);
  // Comes before the assertions, whose early return would leave a sink referring to the dead
  // vector.
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    ASSERT_TRUE(proctest::HasLogPrefix(l)) << l;
    EXPECT_EQ(l.back(), '\n');
  }
  // The prefix takes 20 characters; "# " plus the joining blank gives two, as does the empty
  // operand.
  EXPECT_EQ(lines[0].substr(20), "#  EV_HTTP =  (default)\n");
  EXPECT_EQ(lines[1].substr(20), "quorvel (devel) 3\n");
}

}  // namespace
}  // namespace platform::log

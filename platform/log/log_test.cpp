#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace platform::log {
namespace {

TEST(LogTest, LineLayout) {
  std::vector<std::string> lines;
  SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Println("# ", "EV_HTTP", "=", "", "(default)");
  Println("quorvel", "(devel)", 3);
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::regex layout(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
  EXPECT_EQ(m[1], "#  EV_HTTP =  (default)");
  ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
  EXPECT_EQ(m[1], "quorvel (devel) 3");
}

}  // namespace
}  // namespace platform::log

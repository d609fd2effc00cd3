/*
 * Runs Default through a table of environment states and checks both its result and the single
 * line it logs. Each case first sets or unsets the variable, then captures the log through a sink
 * while Default runs.
 */
#include "pkg/env/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/log/log.hpp"

namespace kelvane::env {
namespace {

// The message of a captured line, without the date and time.
std::string Message(const std::string& line) { return line.substr(20, line.size() - 21); }

TEST(DefaultTest, Table) {
  struct Case {
    const char* name;
    const char* set;  // null: unset
    const char* def;
    const char* want;
    const char* log;
  } cases[] = {
      {"EV_T1", nullptr, ":8080", ":8080", "#  EV_T1 = :8080 (default)"},
      {"EV_T1", nullptr, "", "", "#  EV_T1 =  (default)"},
      {"EV_T1", "", "d", "d", "#  EV_T1 = d (default)"},
      {"EV_T1", " \t ", "d", "d", "#  EV_T1 = d (default)"},
      {"EV_T1", "  v w \n", "d", "v w", "#  EV_T1 = v w"},
      {"EV_T1", "d", "d", "d", "#  EV_T1 = d"},
      {" EV_T1\t", "x", "  d ", "x", "#  EV_T1 = x"},
      {"EV_T1", nullptr,
       "\xC2\xA0"
       "d ",
       "d", "#  EV_T1 = d (default)"},
  };
  for (const Case& c : cases) {
    if (c.set) {
      setenv("EV_T1", c.set, 1);
    } else {
      // Clears what an earlier case set, since the environment outlives each iteration.
      unsetenv("EV_T1");
    }
    std::vector<std::string> lines;
    platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    std::string got = Default(c.name, c.def);
    // The sink refers to lines, which dies with this iteration, so it is removed before then.
    platform::log::SetSink(nullptr);
    EXPECT_EQ(got, c.want) << c.name << "|" << (c.set ? c.set : "<unset>");
    // Stops the test before lines[0] is read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), c.log);
  }
  unsetenv("EV_T1");
}

}  // namespace
}  // namespace kelvane::env

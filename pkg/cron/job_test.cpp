#include "pkg/cron/job.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/time/scoped_zone.hpp"

namespace kelvane::cron {
namespace {

using platform::Time;

// Every test runs in a zone with daylight saving time.
class JobTest : public ::testing::Test {
 private:
  platform::ScopedZone zone_{"Europe/Berlin"};
};

struct When {
  int month, day, hour, minute;
  bool want;
};

TEST_F(JobTest, Matches) {
  // 2024-06-03 and 2024-07-01 are Mondays; 2024-06-08 is a Saturday.
  struct {
    const char* expr;
    std::vector<When> times;
  } cases[] = {
      {"", {{1, 1, 0, 0, true}, {6, 8, 13, 47, true}, {12, 31, 23, 59, true}}},
      {"30 2",
       {{6, 3, 2, 30, true}, {12, 25, 2, 30, true}, {6, 3, 2, 31, false}, {6, 3, 3, 30, false}}},
      // The fifth field is the month, not the weekday.
      {"0 9 * * 6",
       {{6, 5, 9, 0, true}, {6, 30, 9, 0, true}, {7, 6, 9, 0, false}, {6, 5, 9, 1, false}}},
      {"0 9 * 1 *", {{6, 3, 9, 0, true}, {7, 1, 9, 0, true}, {6, 4, 9, 0, false}}},
      // Day and weekday must both hold.
      {"0 9 1 1 *", {{7, 1, 9, 0, true}, {6, 3, 9, 0, false}, {6, 1, 9, 0, false}}},
      // 7 lies outside the weekday bounds (Sunday is 0).
      {"0 9 * 7 *", {{6, 2, 9, 0, false}, {6, 3, 9, 0, false}, {6, 8, 9, 0, false}}},
      // A leading seconds field reads as minute 0 and hour 30; the sixth field is ignored.
      {"0 30 * * * *", {{6, 3, 0, 0, false}, {6, 3, 0, 30, false}, {6, 3, 6, 0, false}}},
      // No steps: "*/15" reads as 0.
      {"*/15 * * * *",
       {{6, 3, 10, 0, true}, {6, 3, 11, 0, true}, {6, 3, 10, 15, false}, {6, 3, 10, 30, false}}},
      // Fields are split at any run of white space.
      {" \t30\u00a02\n", {{6, 3, 2, 30, true}, {6, 3, 2, 31, false}}},
      {"0,30 8-9 28-31 * 2",
       {{2, 29, 8, 30, true},
        {2, 28, 9, 0, true},
        {2, 27, 9, 0, false},
        {3, 31, 9, 0, false},
        {2, 29, 10, 0, false}}},
  };
  for (const auto& c : cases) {
    job j = parse(c.expr, nullptr);
    for (const When& w : c.times) {
      Time t = Time::Date(2024, w.month, w.day, w.hour, w.minute, 42, 5);
      EXPECT_EQ(j.Matches(t), w.want) << "\"" << c.expr << "\" at " << t.String();
    }
  }
}

TEST_F(JobTest, DaylightSavingDays) {
  job j = parse("30 2", nullptr);
  struct {
    int month, day, want;
  } days[] = {
      {3, 30, 1},   // an ordinary day
      {3, 31, 0},   // clocks move from 02:00 to 03:00: 02:30 never happens
      {10, 27, 2},  // clocks move from 03:00 back to 02:00: 02:30 happens twice
  };
  for (const auto& d : days) {
    // Every minute from local midnight for 25 hours' worth of real time.
    Time midnight = Time::Date(2024, d.month, d.day, 0, 0);
    auto sec =
        std::chrono::duration_cast<std::chrono::seconds>(midnight.wall.time_since_epoch()).count();
    int matches = 0;
    for (int m = 0; m < 25 * 60; ++m) {
      Time t = Time::Unix(sec + m * 60);
      if (t.Local().day == d.day && j.Matches(t)) ++matches;
    }
    EXPECT_EQ(matches, d.want) << d.month << "-" << d.day;
  }
}

TEST_F(JobTest, FieldReadings) {
  struct {
    const char* text;
    std::int8_t min, max;
    const char* want;
  } cases[] = {
      {"1-3,10", 0, 59, "set(1,10,2,3)"},
      {"-5", 0, 59, "set(0,1,2,3,4,5)"},
      {"5-1", 0, 59, "set()"},
      {"50-200", 0, 59, "set(50,51,52,53,54,55,56,57,58,59)"},
      {"*,5", 0, 59, "set(0,5)"},
      {"75", 0, 59, "set()"},
      {",", 0, 59, "set(0)"},
      {"+7,x,1-2-3", 0, 59, "set(0,7)"},
      {"-300", 0, 3, "set(0,1,2,3)"},
      {"*", 0, 6, "set(0,1,2,3,4,5,6)"},
      {"", 0, 6, "set(0,1,2,3,4,5,6)"},
      {"-5", 1, 31, "set(1,2,3,4,5)"},
      {"0", 1, 31, "set()"},
      {"*", 1, 12, "set(1,10,11,12,2,3,4,5,6,7,8,9)"},
  };
  for (const auto& c : cases) {
    auto s = set::NewBoundSet<std::int8_t>(c.min, c.max);
    EXPECT_EQ(parseInto(c.text, s), s);
    EXPECT_EQ(s->String(), c.want) << "\"" << c.text << "\"";
  }
}

TEST_F(JobTest, String) {
  job j = parse("30 2", nullptr);
  EXPECT_EQ(j.String(),
            "job[\n"
            " m:set(30)\n"
            " h:set(2)\n"
            " d:set(1,10,11,12,13,14,15,16,17,18,19,2,20,21,22,23,24,25,26,27,28,29,3,30,31,4,5,"
            "6,7,8,9)\n"
            " w:set(0,1,2,3,4,5,6)\n"
            " M:set(1,10,11,12,2,3,4,5,6,7,8,9)\n"
            "]");
  EXPECT_EQ(j.Second, nullptr);
  EXPECT_EQ(parse("0 9 * 7", nullptr).String(),
            "job[\n m:set(0)\n h:set(9)\n d:set(1,10,11,12,13,14,15,16,17,18,19,2,20,21,22,23,"
            "24,25,26,27,28,29,3,30,31,4,5,6,7,8,9)\n w:set()\n M:set(1,10,11,12,2,3,4,5,6,7,8,9)"
            "\n]");
}

}  // namespace
}  // namespace kelvane::cron

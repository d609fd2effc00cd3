#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/time/scoped_zone.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

class ZoneTest : public ::testing::Test {
 protected:
  void Zone(const char* tz) { zone_.Set(tz); }

 private:
  ScopedZone zone_{"UTC"};
};

TEST_F(ZoneTest, TextForms) {
  struct {
    const char* tz;
    std::int64_t sec, nsec;
    const char* rfc822;
    const char* full;
  } cases[] = {
      {"UTC", 0, 0, "01 Jan 70 00:00 UTC", "1970-01-01 00:00:00 +0000 UTC"},
      {"Europe/Berlin", 1700000000, 120000000, "14 Nov 23 23:13 CET",
       "2023-11-14 23:13:20.12 +0100 CET"},
      {"Europe/Berlin", 1690000000, 1, "22 Jul 23 06:26 CEST",
       "2023-07-22 06:26:40.000000001 +0200 CEST"},
      {"America/St_Johns", 1700000000, 999999999, "14 Nov 23 18:43 NST",
       "2023-11-14 18:43:20.999999999 -0330 NST"},
      // A zone named after its offset.
      {"<+0530>-5:30", 1700000000, 0, "15 Nov 23 03:43 +0530", "2023-11-15 03:43:20 +0530 +0530"},
      // Before 1970 the fraction still counts forward from the whole second.
      {"UTC", -1, 250000000, "31 Dec 69 23:59 UTC", "1969-12-31 23:59:59.25 +0000 UTC"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.RFC822(), c.rfc822) << c.tz << " " << c.sec;
    EXPECT_EQ(t.String(), c.full) << c.tz << " " << c.sec;
  }
}

TEST_F(ZoneTest, MonotonicReadingCountsFromProcessStart) {
  Zone("UTC");
  Time t = Time::Unix(0);
  t.mono = ProcessStart() + 1s + 5ns;
  EXPECT_EQ(t.String(), "1970-01-01 00:00:00 +0000 UTC m=+1.000000005");
  t.mono = ProcessStart() - 2500ms;
  EXPECT_EQ(t.String(), "1970-01-01 00:00:00 +0000 UTC m=-2.500000000");
  // A time from the running clock carries a positive reading.
  EXPECT_NE(Time::Now().String().find(" m=+"), std::string::npos);
}

TEST_F(ZoneTest, LocalFieldsAndDate) {
  Zone("Europe/Berlin");
  Calendar c = Time::Date(2024, 3, 31, 1, 59).Local();
  EXPECT_EQ(c.weekday, 0);
  EXPECT_EQ(c.hour, 1);
  EXPECT_EQ(c.zone, "CET");
  // 02:30 does not exist on the day the clocks move forward: it becomes 03:30 summer time.
  c = Time::Date(2024, 3, 31, 2, 30).Local();
  EXPECT_EQ(c.hour, 3);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.zone, "CEST");
  EXPECT_EQ(c.offset, 7200);
  c = Time::Date(2024, 12, 31, 23, 59, 58, 7).Local();
  EXPECT_EQ((std::tuple{c.year, c.month, c.day, c.weekday, c.second, c.nanosecond}),
            (std::tuple{2024, 12, 31, 2, 58, std::int64_t{7}}));
}

TEST(TickerTest, FixedRateDropsMissedTicks) {
  Signal never;
  Ticker ticker(40ms);
  auto start = std::chrono::steady_clock::now();
  auto first = ticker.Wait(never);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first->mono - start, 35ms);
  // Late by more than two periods: one tick at once, then back on the grid.
  std::this_thread::sleep_for(110ms);
  // At once, whenever the sleep really ended (a loaded machine may oversleep).
  auto asked = std::chrono::steady_clock::now();
  auto late = ticker.Wait(never);
  ASSERT_TRUE(late.has_value());
  EXPECT_LT(*late->mono - asked, 20ms);
  auto next = ticker.Wait(never);
  ASSERT_TRUE(next.has_value());
  // The grid point after the late tick is start + 160ms, not a made-up tick at once.
  EXPECT_GE(*next->mono - start, 155ms);

  Signal stop;
  stop.Fire();
  EXPECT_FALSE(ticker.Wait(stop).has_value());
}

}  // namespace
}  // namespace platform

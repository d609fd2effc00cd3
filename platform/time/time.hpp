// Points in time as the scheduler and its tasks see them: a wall-clock reading and, for times
// taken from the running clock, a monotonic reading as well. Calendar fields and text forms
// are taken in the process's local time zone (the TZ variable, read by tzset). A Ticker fires
// at a fixed rate and drops the ticks its reader is too late for.
//
// Time values are plain data, safe to copy between threads. The conversions call
// localtime_r, which is thread-safe; changing TZ while other threads convert is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sync/signal.hpp"

namespace platform {

// Calendar fields of a point in time in one time zone.
struct Calendar {
  int year = 0;
  int month = 0;    // 1 (January) to 12
  int day = 0;      // 1 to 31
  int weekday = 0;  // 0 (Sunday) to 6 (Saturday)
  int hour = 0;     // 0 to 23
  int minute = 0;
  int second = 0;
  std::int64_t nanosecond = 0;
  int offset = 0;    // seconds east of UTC
  std::string zone;  // abbreviation such as "CET"; may be empty
};

struct Time {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> mono;

  // The current time, with its monotonic reading.
  static Time Now() {
    return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  // The time sec seconds and nsec nanoseconds after 1970-01-01 00:00:00 UTC; no monotonic
  // reading.
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  // The local time with the given fields, normalised as mktime does (a time that the clocks
  // skip moves forward by the size of the gap). No monotonic reading.
  static Time Date(int year, int month, int day, int hour, int minute, int second = 0,
                   std::int64_t nsec = 0);

  // The calendar fields in the local time zone.
  Calendar Local() const;

  // "02 Jan 06 15:04 MST": day, month, two-digit year, hours and minutes, zone abbreviation
  // (or "-0700" when the zone has none).
  std::string RFC822() const;

  // "2006-01-02 15:04:05.999999999 -0700 MST", the fraction without trailing zeros (and
  // without its point when zero), followed by " m=+0.000000001" when the time carries a
  // monotonic reading: that reading in seconds since the process started.
  std::string String() const;
};

// The monotonic reading taken when the process started (before main).
std::chrono::steady_clock::time_point ProcessStart();

// A fixed-rate clock: ticks fall every period after construction, not aligned to the wall
// clock. A reader that is late gets one tick at once; the ticks it missed beyond that are
// dropped, never made up. One reader at a time.
class Ticker {
 public:
  // REQUIRES: period > 0.
  explicit Ticker(std::chrono::nanoseconds period);

  // Waits for the next tick and gives its time, or nothing when stop fires first.
  std::optional<Time> Wait(const Signal& stop);

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace platform

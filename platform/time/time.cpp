/*
 * Converts clock readings to calendar fields and text, builds times from fields, and paces a
 * ticker. Both text forms go through Time::Local, which splits the wall reading and lets
 * localtime_r apply the process's zone, so the same Time prints differently once TZ changes. The
 * monotonic reading is printed as a distance from ProcessStart. Ticker schedules by the monotonic
 * clock, so setting the wall clock does not move its ticks.
 */
#include "platform/time/time.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace platform {

namespace {

// Taken during static initialisation, so that every reading after it is positive.
[[maybe_unused]] const std::chrono::steady_clock::time_point kStart = ProcessStart();

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...) {
  char buf[128];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  // vsnprintf returns the length the full text would have, so the size is clamped to the 127
  // characters that buf can hold; an error gives an empty string.
  return std::string(buf, n < 0                                      ? 0
                          : static_cast<std::size_t>(n) < sizeof buf ? n
                                                                     : sizeof buf - 1);
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds and nanoseconds of t, the latter in [0, 1e9).
std::pair<std::int64_t, std::int64_t> Split(std::chrono::system_clock::time_point t) {
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder:
  // -750,000,000 ns gives 0 s and -750,000,000 ns, which becomes -1 s and 250,000,000 ns.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --sec;
  }
  return {sec, frac};
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "+0100" or "-0330".
std::string Offset(int offset) {
  // The sign is split off first so that hours and minutes are both positive: -12600 gives "-", 3
  // and 210 % 60 = 30, hence "-0330".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return Sprintf("%c%02d%02d", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() {
  // A function-local static is set once, on the first call, so an earlier static initialiser in
  // another file may call this before kStart is set.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  return Time{std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec))),
              std::nullopt};
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, std::int64_t nsec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out for itself whether summer time applies.
  tm.tm_isdst = -1;
  return Unix(static_cast<std::int64_t>(std::mktime(&tm)), nsec);
}

Calendar Time::Local() const {
  auto [sec, frac] = Split(wall);
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  Calendar c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.weekday = tm.tm_wday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = frac;
  c.offset = static_cast<int>(tm.tm_gmtoff);
  if (tm.tm_zone != nullptr) c.zone = tm.tm_zone;
  return c;
}

std::string Time::RFC822() const {
  Calendar c = Local();
  std::string zone = c.zone.empty() ? Offset(c.offset) : c.zone;
  // The double remainder keeps the two digits non-negative: year -1 gives -1, then 99.
  return Sprintf("%02d %s %02d %02d:%02d %s", c.day, kMonths[c.month - 1],
                 ((c.year % 100) + 100) % 100, c.hour, c.minute, zone.c_str());
}

std::string Time::String() const {
  Calendar c = Local();
  std::string s =
      Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = Sprintf("%09lld", static_cast<long long>(c.nanosecond));
    // At least one digit is not zero here, so "120000000" shrinks to "12" and never to nothing.
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  s += " " + Offset(c.offset) + " " + (c.zone.empty() ? Offset(c.offset) : c.zone);
  if (mono) {
    std::int64_t m =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*mono - ProcessStart()).count();
    // The sign is printed separately, because -0.5 s has a whole part of 0 and would lose its
    // minus.
    char sign = m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    s += Sprintf(" m=%c%lld.%09lld", sign, static_cast<long long>(m / kNanosPerSecond),
                 static_cast<long long>(m % kNanosPerSecond));
  }
  return s;
}

// next_ is computed from period_, so period_ must stay declared before it.
Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period)),
      next_(std::chrono::steady_clock::now() + period_) {}

// Between calls next_ holds the coming tick. If it is 80 ms with a 40 ms period and the reader
// wakes at 150 ms, it moves past 120 to 160.
std::optional<Time> Ticker::Wait(const Signal& stop) {
  if (stop.WaitUntil(next_)) return std::nullopt;
  // Now() fills mono, which the loop below dereferences.
  Time now = Time::Now();
  // Fixed rate: the next tick is the first one of the grid still ahead; those missed are
  // dropped.
  while (next_ <= *now.mono) next_ += period_;
  return now;
}

}  // namespace platform

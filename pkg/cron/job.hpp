// Schedules: a five-field expression (minute, hour, day of the month, weekday, month; the
// weekday comes before the month) read into a job of five bounded sets.
//
// The reader never rejects a text. Fields are separated by white space; missing fields are
// whole, fields past the fifth are ignored. A field is "*" or empty (whole), or a list of
// values and inclusive ranges separated by ","; a token that is not a decimal number ("*" in
// a list, a name, a step such as "*/15") reads as 0, a number beyond the 8-bit range as -128
// or 127, values outside the field's bounds are dropped and ranges clamped. A field left
// without values makes a job that never matches.
//
// A job is built once and only read afterwards, so any number of threads may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/set/set.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/time/time.hpp"

namespace kelvane::cron {

// A unit of scheduled work: called with the tick's context and the tick's time.
using task = std::function<platform::Error(const platform::Context&, const platform::Time&)>;

using field = set::BoundSet<std::int8_t>;

struct job {
  std::shared_ptr<field> Month;    // 1 to 12
  std::shared_ptr<field> Weekday;  // 0 (Sunday) to 6
  std::shared_ptr<field> Day;      // 1 to 31
  std::shared_ptr<field> Hour;     // 0 to 23
  std::shared_ptr<field> Minute;   // 0 to 59
  std::shared_ptr<field> Second;   // always absent; never read
  task Task;

  // Whether month, day, weekday, hour and minute of t, in the local time zone, are all
  // members of their sets. Seconds are ignored.
  bool Matches(const platform::Time& t) const;

  // "job[\n m:<minute set>\n h:<hour>\n d:<day>\n w:<weekday>\n M:<month>\n]".
  std::string String() const;
};

// The job that expression describes, bound to t.
job parse(std::string_view expression, task t);

// Adds the values that the field text denotes to s and gives s back.
std::shared_ptr<field> parseInto(std::string_view text, std::shared_ptr<field> s);

}  // namespace kelvane::cron

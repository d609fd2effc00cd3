// Points in time as the scheduler and its tasks see them: a wall-clock reading and, for times
// taken from the running clock, a monotonic reading as well.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

struct Time {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> mono;

  // The current time, with its monotonic reading.
  static Time Now() {
    return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};

}  // namespace platform

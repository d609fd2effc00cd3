// The scheduler: recurring jobs with five-field schedule expressions and a queue of one-shot
// tasks, run from one loop that the service harness starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/time/time.hpp"

namespace kelvane::cron {

// A unit of scheduled work: called with the tick's context and the tick's time.
using task = std::function<platform::Error(const platform::Context&, const platform::Time&)>;

// How the harness reaches the scheduler.
class crontab {
 public:
  virtual ~crontab() = default;
  // Adds a recurring job. REQUIRES: called before Run starts.
  virtual void NewCron(std::string_view expression, task t) = 0;
  // Queues a one-shot task for the next tick; dropped when ctx has ended.
  virtual void RunOnce(const platform::Context& ctx, task t) = 0;
};

// The period between ticks of a scheduler made from now on. Read once per installation.
extern std::chrono::nanoseconds DefaultGranularity;

class Scheduler : public crontab {
 public:
  // The run loop; returns without error once ctx ends.
  virtual platform::Error Run(const platform::Context& ctx) = 0;
};

// A scheduler with the given granularity, no jobs and an empty queue.
std::shared_ptr<Scheduler> New(std::chrono::nanoseconds granularity);

}  // namespace kelvane::cron

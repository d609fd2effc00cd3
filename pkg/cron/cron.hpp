// The scheduler: recurring jobs with five-field schedule expressions (job.hpp) and a queue of
// one-shot tasks, run from one loop that the service harness starts.
//
// Run ticks once at start and then once per granularity at a fixed rate, until its context
// ends. Each tick runs on a thread of its own, in a span: after a random delay of up to
// 300 ms it takes the queued tasks and the tasks of the jobs that match the tick's time and
// runs them all at once, each on its own thread, with the tick's context.
//
// Thread safety: RunOnce and NewCron may be called from any thread at any time; the queue lives
// in a Locked holder, the job list behind a mutex of its own. The ticks share ownership of the
// scheduler's core, so none touches freed memory; the Scheduler object waits a bounded time
// for ticks still running when it is destroyed and leaves the rest to end on their own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/cron/job.hpp"
#include "pkg/locker/locker.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/scope/cleanup.hpp"
#include "platform/sync/signal.hpp"
#include "platform/time/time.hpp"

namespace kelvane::cron {

// How the harness reaches the scheduler.
class crontab {
 public:
  virtual ~crontab() = default;
  // Adds a recurring job; it counts from the next tick that reads the job list.
  virtual void NewCron(std::string_view expression, task t) = 0;
  // Queues a one-shot task for the next tick; dropped when ctx has ended.
  virtual void RunOnce(const platform::Context& ctx, task t) = 0;
};

// The period between ticks of the harness's scheduler, unless it is given another.
inline constexpr std::chrono::nanoseconds kDefaultGranularity = std::chrono::minutes(1);

// How long destroying a scheduler waits for its ticks still running (tasks that ignore their
// ended context) before it leaves them behind.
inline constexpr std::chrono::seconds kTickWaitLimit{1};

// The mutable part of the scheduler, reached only through its Locked holder.
struct state {
  std::vector<task> queue;  // one-shot tasks in the order they were queued
};

// The scheduler's core, shared by the Scheduler and its running ticks.
class cron {
 public:
  cron(std::chrono::nanoseconds granularity, std::shared_ptr<locker::Locked<state>> st)
      : state_(std::move(st)), granularity_(granularity) {}

  void NewCron(std::string_view expression, task t);
  void RunOnce(const platform::Context& ctx, task t);
  // One tick at time now (taken in the local zone): waits its random delay, then runs the
  // queued tasks and the matching jobs' tasks and waits for them.
  void run(const platform::Context& ctx, const platform::Time& now);

  std::chrono::nanoseconds granularity() const { return granularity_; }
  const std::shared_ptr<locker::Locked<state>>& holder() const { return state_; }

  // Counts the calling thread as one of this core's ticks, or of their tasks, until the
  // result is destroyed.
  [[nodiscard]] platform::Cleanup<std::function<void()>> CountTickThread();
  // Whether the calling thread is counted so: a tick's own, or one running a tick's task.
  bool OnTick() const;

 private:
  mutable std::mutex tick_threads_mu_;
  std::multiset<std::thread::id> tick_threads_;  // guarded by tick_threads_mu_
  std::mutex jobs_mu_;
  std::vector<job> jobs_;  // guarded by jobs_mu_
  std::shared_ptr<locker::Locked<state>> state_;
  std::chrono::nanoseconds granularity_;
};

class Scheduler final : public crontab {
 public:
  explicit Scheduler(std::shared_ptr<cron> core) : core_(std::move(core)) {}
  // Waits up to kTickWaitLimit for the ticks still running (their tasks see an ended context
  // by then, once Run's context has ended), then leaves the others running on their own.
  // Called from one of this scheduler's own tasks, it leaves them all running.
  ~Scheduler() override;

  void NewCron(std::string_view expression, task t) override {
    core_->NewCron(expression, std::move(t));
  }
  void RunOnce(const platform::Context& ctx, task t) override { core_->RunOnce(ctx, std::move(t)); }

  // The run loop: a tick at once, then one per granularity; returns without error once ctx
  // ends, without waiting for ticks still running. A granularity of zero or less is an error,
  // returned at once. REQUIRES: not called twice at once.
  platform::Error Run(const platform::Context& ctx);

  const std::shared_ptr<cron>& core() const { return core_; }

 private:
  // Starts one tick on a thread of its own and joins the threads of ticks that have ended. A
  // tick whose thread cannot be made is logged and skipped.
  void start(const platform::Context& ctx, const platform::Time& now);

  struct tick {
    std::thread thread;
    std::shared_ptr<platform::Signal> ended;
  };

  std::shared_ptr<cron> core_;
  std::mutex mu_;
  std::list<tick> ticks_;
};

// A scheduler with the given granularity, no jobs and an empty queue. Its Run fails at once
// unless granularity > 0.
std::shared_ptr<Scheduler> New(std::chrono::nanoseconds granularity);

}  // namespace kelvane::cron

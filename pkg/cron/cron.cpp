#include "pkg/cron/cron.hpp"

#include <exception>
#include <random>
#include <string>
#include <system_error>

#include "pkg/lg/lg.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/signal.hpp"

namespace kelvane::cron {

using platform::Context;
using platform::Error;
using platform::Time;

namespace {

// A whole number of milliseconds from 0 to 299 from the process-wide source.
std::chrono::milliseconds randomDelay() {
  static std::mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 299)(source));
}

}  // namespace

platform::Cleanup<std::function<void()>> cron::CountTickThread() {
  const std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard lock(tick_threads_mu_);
    tick_threads_.insert(me);
  }
  return platform::Cleanup<std::function<void()>>([this, me] {
    std::lock_guard lock(tick_threads_mu_);
    tick_threads_.erase(tick_threads_.find(me));
  });
}

bool cron::OnTick() const {
  std::lock_guard lock(tick_threads_mu_);
  return tick_threads_.contains(std::this_thread::get_id());
}

void cron::NewCron(std::string_view expression, task t) {
  job j = parse(expression, std::move(t));
  std::lock_guard lock(jobs_mu_);
  jobs_.push_back(std::move(j));
}

void cron::RunOnce(const Context& ctx, task t) {
  // An ended context or a nested call drops the task; nothing is reported.
  (void)locker::Use(state_, ctx, [&t](const Context&, state& s) {
    s.queue.push_back(std::move(t));
    return Error();
  });
}

void cron::run(const Context& parent, const Time& now) {
  auto [ctx, span] = lg::Span(parent);

  // Spread the ticks of many processes; an ended context abandons the tick untouched.
  if (ctx.Done().WaitFor(randomDelay())) return;
  span->AddEvent("Cron Run: " + now.RFC822());

  // Take the queue in place, keeping its storage. When this fails the tasks stay queued.
  std::vector<task> list;
  (void)locker::Use(state_, ctx, [&list](const Context&, state& s) {
    list.insert(list.end(), s.queue.begin(), s.queue.end());
    s.queue.clear();
    return Error();
  });
  {
    std::lock_guard lock(jobs_mu_);
    for (const job& j : jobs_) {
      if (!j.Matches(now)) continue;
      span->AddEvent(j.String());
      list.push_back(j.Task);
    }
  }
  if (list.empty()) return;

  // Every task gets the tick's context, not one of the group: a failure cancels nothing.
  platform::TaskGroup group;
  for (const task& t : list) {
    group.Go([this, &t, ctx, now] {
      auto counted = CountTickThread();
      return t(ctx, now);
    });
  }
  span->SetAttribute("tick", now.String());
  span->SetAttribute("count", static_cast<std::int64_t>(list.size()));
  span->RecordError(group.Wait());
}

Scheduler::~Scheduler() {
  const bool on_tick = core_->OnTick();
  std::lock_guard lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + kTickWaitLimit;
  std::size_t left = 0;
  for (tick& t : ticks_) {
    // From a task of one of these ticks, joining would wait for itself; a task that ignores
    // its ended context would hold the process past its stop. The ticks own the core, so
    // leaving them running is safe.
    if (!on_tick && t.ended->WaitUntil(deadline)) {
      t.thread.join();
    } else {
      t.thread.detach();
      ++left;
    }
  }
  if (left > 0 && !on_tick)
    platform::log::Println("cron:", left, "ticks still running, left behind");
}

void Scheduler::start(const Context& ctx, const Time& now) {
  std::lock_guard lock(mu_);
  for (auto it = ticks_.begin(); it != ticks_.end();) {
    if (it->ended->Fired()) {
      it->thread.join();
      it = ticks_.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<platform::Signal>();
  std::thread thread;
  try {
    thread = std::thread([core = core_, ctx, now, ended] {
      auto counted = core->CountTickThread();
      // Tasks' exceptions end up as their errors; what else escapes ends this tick, not the
      // process.
      try {
        core->run(ctx, now);
      } catch (const std::exception& e) {
        platform::log::Println("cron: tick failed:", e.what());
      }
      ended->Fire();
    });
  } catch (const std::system_error& e) {
    platform::log::Println("cron: tick skipped:", e.what());
    return;
  }
  ticks_.push_back(tick{std::move(thread), std::move(ended)});
}

Error Scheduler::Run(const Context& ctx) {
  // A ticker without a positive period would tick without end, deaf to ctx.
  if (core_->granularity() <= std::chrono::nanoseconds::zero()) {
    return Error::New("cron: granularity must be positive, not " +
                      std::to_string(core_->granularity().count()) + "ns");
  }
  platform::Ticker ticker(core_->granularity());
  // The first tick comes at once, not one period later.
  start(ctx, Time::Now());
  while (auto now = ticker.Wait(ctx.Done())) start(ctx, *now);
  return {};
}

std::shared_ptr<Scheduler> New(std::chrono::nanoseconds granularity) {
  auto holder = locker::New(state{});
  return std::make_shared<Scheduler>(std::make_shared<cron>(granularity, std::move(holder)));
}

}  // namespace kelvane::cron

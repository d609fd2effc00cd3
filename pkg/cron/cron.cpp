#include "pkg/cron/cron.hpp"

#include <exception>
#include <random>

#include "pkg/lg/lg.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/signal.hpp"

namespace kelvane::cron {

using platform::Context;
using platform::Error;
using platform::Time;

std::chrono::nanoseconds DefaultGranularity = std::chrono::minutes(1);

namespace {

// Set on tick threads and the threads of their tasks.
thread_local bool on_tick = false;

// A whole number of milliseconds from 0 to 299 from the process-wide source.
std::chrono::milliseconds randomDelay() {
  static std::mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 299)(source));
}

}  // namespace

void cron::NewCron(std::string_view expression, task t) {
  jobs_.push_back(parse(expression, std::move(t)));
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
  struct SpanEnd {
    platform::otel::Span& span;
    ~SpanEnd() { span.End(); }
  } span_end{*span};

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
  for (const job& j : jobs_) {
    if (!j.Matches(now)) continue;
    span->AddEvent(j.String());
    list.push_back(j.Task);
  }
  if (list.empty()) return;

  // Every task gets the tick's context, not one of the group: a failure cancels nothing.
  platform::TaskGroup group;
  for (const task& t : list) {
    group.Go([&t, ctx, now] {
      on_tick = true;
      return t(ctx, now);
    });
  }
  span->SetAttribute("tick", now.String());
  span->SetAttribute("count", static_cast<std::int64_t>(list.size()));
  span->RecordError(group.Wait());
}

Scheduler::~Scheduler() {
  std::lock_guard lock(mu_);
  for (tick& t : ticks_) {
    // From a task of one of these ticks, joining would wait for itself; the ticks own the
    // core, so leaving them running is safe.
    if (on_tick) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

void Scheduler::start(const Context& ctx, const Time& now) {
  std::lock_guard lock(mu_);
  for (auto it = ticks_.begin(); it != ticks_.end();) {
    if (it->ended->load()) {
      it->thread.join();
      it = ticks_.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ticks_.push_back(tick{std::thread([core = core_, ctx, now, ended] {
                          on_tick = true;
                          // Tasks' exceptions end up as their errors; what else escapes (a
                          // thread that cannot start) ends this tick, not the process.
                          try {
                            core->run(ctx, now);
                          } catch (const std::exception& e) {
                            platform::log::Println("cron: tick failed:", e.what());
                          }
                          ended->store(true);
                        }),
                        ended});
}

Error Scheduler::Run(const Context& ctx) {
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

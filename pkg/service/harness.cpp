#include <exception>
#include <memory>
#include <string>

#include "pkg/cron/cron.hpp"
#include "pkg/lg/lg.hpp"
#include "pkg/service/service.hpp"
#include "platform/log/log.hpp"

namespace kelvane::service {

using platform::Context;
using platform::Error;

Error Harness::Setup(const Context& ctx, const std::vector<application>& apps) {
  auto [sctx, span] = lg::Span(ctx);

  // The scheduler's run loop is the first start hook.
  std::shared_ptr<cron::Scheduler> scheduler = cron::New(granularity_);
  OnStart([scheduler](const Context& c) { return scheduler->Run(c); });
  onRunning = std::make_shared<platform::Signal>();
  crontab_ = scheduler;

  std::vector<Error> errs;
  for (const application& app : apps) {
    // A set-up that throws fails like one that returns an error; the others still run.
    try {
      errs.push_back(app(sctx, *this));
    } catch (const std::exception& e) {
      errs.push_back(Error::New(std::string("application set-up failed: ") + e.what()));
    } catch (...) {
      errs.push_back(Error::New("application set-up failed"));
    }
  }
  Error err = platform::Join(std::move(errs));
  span->RecordError(err);
  return err;
}

Error Harness::Run(const Context& ctx, std::string_view app_name, std::string_view version) {
  {
    auto [sctx, span] = lg::Span(ctx);
    platform::log::Println(app_name, version);
    span->SetAttribute("app", std::string(app_name));
    span->SetAttribute("version", std::string(version));
    auto up = lg::Meter(sctx)->CreateInt64UpDownCounter("up");
    if (!up) return up.error();
    (*up)->Add(sctx, 1);
  }

  // Every task gets ctx itself, so a failing task cancels nothing.
  platform::TaskGroup group;
  const bool stopper = group.Go([this, ctx] {
    ctx.Done().Wait();
    // The limit counts from the moment the stop begins, not from the start of Run.
    auto [stop_ctx, release] =
        platform::WithTimeout(Context::Background(), std::chrono::nanoseconds(kStopLimit));
    Error err = stop(stop_ctx);
    release();
    return err;
  });
  // Without the shut-down task nothing would ever stop the hooks: start none.
  if (!stopper) return group.Wait();
  // A hook whose task cannot be made fails like a hook that returns an error.
  const std::size_t hooks = onStart.size();
  for (std::size_t i = 0; i < hooks; ++i) {
    group.Go([hook = onStart[i], ctx] { return hook(ctx); });
  }
  onRunning->Fire();
  return group.Wait();
}

Error Harness::stop(const Context& ctx) {
  platform::TaskGroup group;
  for (const Hook& hook : onStop) {
    group.Go([hook, ctx]() -> Error {
      Error err = hook(ctx);
      // Only the value itself counts as success, not an error that wraps it.
      if (err == platform::ErrServerClosed) return {};
      return err;
    });
  }
  return group.Wait();
}

}  // namespace kelvane::service

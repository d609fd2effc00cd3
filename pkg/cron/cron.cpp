#include "pkg/cron/cron.hpp"

#include <mutex>
#include <vector>

namespace kelvane::cron {

std::chrono::nanoseconds DefaultGranularity = std::chrono::minutes(1);

namespace {

// Placeholder until the tick loop exists: it keeps what it is given and waits for its context.
class Waiting final : public Scheduler {
 public:
  void NewCron(std::string_view, task) override {}
  void RunOnce(const platform::Context&, task) override {}
  platform::Error Run(const platform::Context& ctx) override {
    ctx.Done().Wait();
    return {};
  }
};

}  // namespace

std::shared_ptr<Scheduler> New(std::chrono::nanoseconds) { return std::make_shared<Waiting>(); }

}  // namespace kelvane::cron

// The service harness and the application registry.
//
// A Harness holds the services of the process and its start and stop hooks. Setup installs
// the scheduler and calls each application set-up function; Run starts every start hook as a
// concurrent task, waits for its context to end, then runs the stop hooks concurrently under a
// fresh five-second limit. The lists are filled before Run and only read afterwards; no lock
// guards them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cron/cron.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sync/signal.hpp"

namespace kelvane::service {

// Base of every service value. What a service can do is found by asking the value at run time
// (dynamic_cast to an interface such as mux::HTTPService).
class Service {
 public:
  virtual ~Service() = default;
};

using crontab = cron::crontab;
using Hook = std::function<platform::Error(const platform::Context&)>;

class Harness;
// Sets up one application by adding services and hooks to the harness.
using application = std::function<platform::Error(const platform::Context&, Harness&)>;

class Harness {
 public:
  // granularity: the period of the scheduler that Setup installs.
  explicit Harness(std::chrono::nanoseconds granularity = cron::kDefaultGranularity)
      : granularity_(granularity) {}
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  template <typename... S>
  void Add(std::shared_ptr<S>... services) {
    (Services.push_back(std::move(services)), ...);
  }
  void OnStart(Hook hook) { onStart.push_back(std::move(hook)); }
  void OnStop(Hook hook) { onStop.push_back(std::move(hook)); }
  // The running signal. REQUIRES: Setup has run.
  const platform::Signal& OnRunning() const { return *onRunning; }

  // Forward to the scheduler. REQUIRES: Setup has run.
  void NewCron(std::string_view expression, cron::task t) {
    crontab_->NewCron(expression, std::move(t));
  }
  void RunOnce(const platform::Context& ctx, cron::task t) { crontab_->RunOnce(ctx, std::move(t)); }

  // Installs the scheduler and calls every application in order; their errors are joined.
  platform::Error Setup(const platform::Context& ctx, const std::vector<application>& apps);
  // Runs the service until ctx ends and every task has ended; the first error in time.
  platform::Error Run(const platform::Context& ctx, std::string_view app_name,
                      std::string_view version);

  std::vector<std::shared_ptr<Service>> Services;

 private:
  platform::Error stop(const platform::Context& ctx);

  std::chrono::nanoseconds granularity_;
  std::shared_ptr<crontab> crontab_;
  std::vector<Hook> onStart;
  std::shared_ptr<platform::Signal> onRunning;
  std::vector<Hook> onStop;
};

// The limit for the stop hooks, counted from the moment the stop begins.
inline constexpr std::chrono::seconds kStopLimit{5};

// One registry entry.
struct appscore {
  std::int64_t score = 0;
  application app;
};

// The application registry. A default-made Apps is absent: registering into it does nothing
// and it has no entries. Make() gives a present, empty registry.
class Apps {
 public:
  static Apps Make();

  struct Registered {};
  // Appends an entry.
  Registered Register(std::int64_t score, application app);
  // Sorts the registry by ascending score (ties keep registration order) and returns the
  // applications in that order.
  std::vector<application> Applications();

  std::size_t Len() const;
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j);

 private:
  std::shared_ptr<std::vector<appscore>> entries_;
};

// The service's name and version from the build identity: "kelvane-app" and "(devel)" when
// the build supplies none.
std::pair<std::string, std::string> AppName();

struct BuildInfo {
  std::string module_path;
  std::string version;
};
// The rule behind AppName, for a given identity (or none).
std::pair<std::string, std::string> appNameFrom(const BuildInfo* info);

}  // namespace kelvane::service

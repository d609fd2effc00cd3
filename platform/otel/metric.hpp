// Metrics API in the OpenTelemetry model.
//
// Meters create instruments; the process-wide meter provider starts as a default whose
// instruments drop every measurement. A recording SDK plugs in behind these interfaces. Safe
// for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otel {

// An instrument fixed to one attribute set, for callers that measure the same set often: it
// skips finding the set on every measurement. Valid while its instrument lives.
class BoundInt64Counter {
 public:
  virtual ~BoundInt64Counter() = default;
  virtual void Add(std::int64_t value) = 0;
};

class BoundFloat64Histogram {
 public:
  virtual ~BoundFloat64Histogram() = default;
  virtual void Record(double value) = 0;
};

class Int64Counter {
 public:
  virtual ~Int64Counter() = default;
  virtual void Add(const Context& ctx, std::int64_t value, const Attributes& attrs = {}) = 0;
  // The default measures through Add with a background context.
  virtual std::shared_ptr<BoundInt64Counter> Bind(Attributes attrs);
};

class Int64UpDownCounter {
 public:
  virtual ~Int64UpDownCounter() = default;
  virtual void Add(const Context& ctx, std::int64_t value, const Attributes& attrs = {}) = 0;
  // The default measures through Add with a background context.
  virtual std::shared_ptr<BoundInt64Counter> Bind(Attributes attrs);
};

class Float64Histogram {
 public:
  virtual ~Float64Histogram() = default;
  virtual void Record(const Context& ctx, double value, const Attributes& attrs = {}) = 0;
  // The default measures through Record with a background context.
  virtual std::shared_ptr<BoundFloat64Histogram> Bind(Attributes attrs);
};

// What the callback of an asynchronous instrument reports at a collection: one value per
// attribute set (values given for the same set in one collection add up).
class Int64Observer {
 public:
  virtual ~Int64Observer() = default;
  virtual void Observe(std::int64_t value, const Attributes& attrs = {}) = 0;
};
using Int64Callback = std::function<void(Int64Observer&)>;

// Keeps an asynchronous instrument's callback registered for as long as it lives. Destroying
// it takes the callback out, after a collection that is running it, so that what the callback
// reads may go right afterwards.
class ObservableRegistration {
 public:
  virtual ~ObservableRegistration() = default;
};

struct InstrumentOptions {
  std::string description;
  std::string unit;
  // Histograms only: the explicit bucket boundaries, ascending; empty for the SDK's default.
  std::vector<double> bucket_boundaries = {};
};

class Meter {
 public:
  virtual ~Meter() = default;
  virtual Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual Result<std::shared_ptr<Int64UpDownCounter>> CreateInt64UpDownCounter(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;

  // Asynchronous instruments: the callback is called at each collection, on the collecting
  // thread, and reports the values as they are then. An observable counter's values are
  // totals that never fall; an observable up-down counter's may. The default observes nothing
  // and never calls the callback.
  virtual Result<std::unique_ptr<ObservableRegistration>> CreateInt64ObservableCounter(
      std::string_view name, const InstrumentOptions& opts, Int64Callback callback);
  virtual Result<std::unique_ptr<ObservableRegistration>> CreateInt64ObservableUpDownCounter(
      std::string_view name, const InstrumentOptions& opts, Int64Callback callback);
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = "") = 0;
};

// The process-wide meter provider; records nothing until one is installed. The reference is
// good as GetTracerProvider's.
const std::shared_ptr<MeterProvider>& GetMeterProvider();
void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
// Whether SetMeterProvider has installed one.
bool MeterProviderInstalled();

// A counter with fixed attributes on the process-wide meter provider in force at each Add, so
// that one installed after the counter was made gets what is added from then on. For counts
// kept by the telemetry pipeline itself. Safe for concurrent use.
class ProcessCounter {
 public:
  ProcessCounter(std::string scope, std::string name, InstrumentOptions opts, Attributes attrs,
                 bool up_down = false);
  ~ProcessCounter();
  ProcessCounter(const ProcessCounter&) = delete;
  ProcessCounter& operator=(const ProcessCounter&) = delete;
  void Add(std::int64_t value);

 private:
  struct Made;
  const Made& For(const std::shared_ptr<MeterProvider>& provider);

  const std::string scope_, name_;
  const InstrumentOptions opts_;
  const Attributes attrs_;
  const bool up_down_;
  std::atomic<const Made*> last_{nullptr};  // one of made_
  std::mutex mu_;
  std::vector<std::unique_ptr<Made>> made_;  // one per provider seen; guarded by mu_
};

}  // namespace platform::otel

// Metrics API in the OpenTelemetry model.
//
// Meters create instruments; the process-wide meter provider starts as a default whose
// instruments drop every measurement. A recording SDK plugs in behind these interfaces. Safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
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
};

class Float64Histogram {
 public:
  virtual ~Float64Histogram() = default;
  virtual void Record(const Context& ctx, double value, const Attributes& attrs = {}) = 0;
  // The default measures through Record with a background context.
  virtual std::shared_ptr<BoundFloat64Histogram> Bind(Attributes attrs);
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
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name,
                                          std::string_view version = "") = 0;
};

// The process-wide meter provider; records nothing until one is installed. The reference is
// good as GetTracerProvider's.
const std::shared_ptr<MeterProvider>& GetMeterProvider();
void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
// Whether SetMeterProvider has installed one.
bool MeterProviderInstalled();

}  // namespace platform::otel

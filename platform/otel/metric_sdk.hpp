// Metrics SDK in the OpenTelemetry model: a meter provider with readers, meters and the
// instruments of metric.hpp. Synchronous ones are aggregated cumulatively per attribute set;
// asynchronous ones report what their callbacks give at each collection (cumulative too).
//
// Thread safety: instruments may be updated from any thread while a reader collects; each
// instrument guards its points with a lock of its own. Callbacks run on the collecting thread,
// one collection at a time per instrument.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/otel/metric.hpp"
#include "platform/otel/sdk.hpp"

namespace platform::otel {

enum class InstrumentKind { kCounter, kUpDownCounter, kHistogram };

struct DataPoint {
  Attributes attributes;  // sorted by key
  std::int64_t start_unix_nano = 0;
  std::int64_t time_unix_nano = 0;
  std::int64_t value = 0;  // sums
  // Histograms (explicit buckets; bucket_counts has bounds.size() + 1 entries).
  std::uint64_t count = 0;
  double sum = 0;
  std::vector<double> bounds;
  std::vector<std::uint64_t> bucket_counts;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  std::vector<DataPoint> points;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<ScopeMetrics> scopes;
};

// The default explicit bucket bounds of a histogram.
const std::vector<double>& DefaultHistogramBounds();

class SdkMeterProvider;

// Pulls the data of the meter provider it is registered with.
class MetricReader {
 public:
  virtual ~MetricReader() = default;
  // The provider's current data; an error when the reader belongs to no live provider.
  Result<ResourceMetrics> Collect() const;

 private:
  friend class SdkMeterProvider;
  mutable std::mutex mu_;
  std::weak_ptr<SdkMeterProvider> provider_;
};

class SdkMeterProvider final : public MeterProvider,
                               public std::enable_shared_from_this<SdkMeterProvider> {
 public:
  // Registers every reader with the new provider.
  static std::shared_ptr<SdkMeterProvider> Make(Resource resource,
                                                std::vector<std::shared_ptr<MetricReader>> readers);

  // The same meter for the same name and version.
  std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version) override;
  ResourceMetrics Collect() const;

  struct MeterImpl;

 private:
  explicit SdkMeterProvider(Resource resource);
  std::shared_ptr<const Resource> resource_;
  std::vector<std::shared_ptr<MetricReader>> readers_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<MeterImpl>> meters_;
};

}  // namespace platform::otel

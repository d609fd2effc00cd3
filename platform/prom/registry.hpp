// A Prometheus metrics registry: collectors give metric families, the registry gathers them
// at each scrape into one sorted, checked list; the default registry holds the process and
// run-time collectors. Also the two small instruments the metrics handler needs.
//
// Thread safety: registration and gathering may run concurrently; collectors must be safe
// for concurrent Collect calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::prom {

// Values as in io.prometheus.client.MetricType.
enum class MetricType { kCounter = 0, kGauge = 1, kSummary = 2, kUntyped = 3, kHistogram = 4 };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  std::uint64_t cumulative_count = 0;
  double upper_bound = 0;
};

struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;  // counter, gauge, untyped
  // histogram
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets;  // without the +Inf bucket
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The family names this collector always gives; empty for a collector whose families vary
  // (it is then not checked at registration).
  virtual std::vector<std::string> Names() const { return {}; }
  virtual Result<std::vector<MetricFamily>> Collect() const = 0;
};

extern const Error ErrAlreadyRegistered;

class Registry {
 public:
  // Fails with ErrAlreadyRegistered when a name of c is taken.
  Error Register(std::shared_ptr<Collector> c);
  void Unregister(const std::shared_ptr<Collector>& c);
  // The collector registered for a family name, or null.
  std::shared_ptr<Collector> Find(std::string_view name) const;
  // Every family, sorted by name, families of equal name merged, metrics sorted by labels. A
  // collector's error, a name given with two types, or one label set given twice in a family
  // is an error.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The process's default registry, with the process and run-time collectors registered.
Registry& DefaultRegistry();

// process_* families from /proc; none where /proc/self/stat is missing.
std::shared_ptr<Collector> NewProcessCollector();
// Statistics of this program's run time: threads, heap (malloc statistics), build information.
std::shared_ptr<Collector> NewRuntimeCollector();

// A counter with one label.
class CounterVec final : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::string label);
  // Creates the series at 0 when missing.
  void Add(const std::string& label_value, double v = 1);
  std::vector<std::string> Names() const override { return {name_}; }
  Result<std::vector<MetricFamily>> Collect() const override;

 private:
  std::string name_, help_, label_;
  mutable std::mutex mu_;
  std::map<std::string, double> values_;
};

// A gauge without labels.
class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  void Add(double v);
  std::vector<std::string> Names() const override { return {name_}; }
  Result<std::vector<MetricFamily>> Collect() const override;

 private:
  std::string name_, help_;
  mutable std::mutex mu_;
  double value_ = 0;
};

// The text exposition format 0.0.4.
std::string WriteText(const std::vector<MetricFamily>& families);
// The delimited protobuf format (io.prometheus.client.MetricFamily, each length-prefixed).
std::string WriteProtoDelimited(const std::vector<MetricFamily>& families);
// Formats a sample value as the text format does ("+Inf", "NaN", shortest round-trip form).
std::string FormatValue(double v);

}  // namespace platform::prom

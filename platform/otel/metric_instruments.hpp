// The metrics SDK's instruments, behind the meter provider of metric_sdk.hpp: the sum and
// histogram instruments with their points per attribute set, the per-thread cells their bound
// handles add to, and the observable instruments whose points their callbacks report at each
// collection. Not for use outside platform/otel.
//
// Thread safety: an instrument guards its points with its own lock (mu_); bound handles add to
// their cells without it, and a collection reads the cells while they do. An observable
// instrument runs its callbacks one collection at a time, under a lock that a registration
// going away waits for.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/otel/metric.hpp"
#include "platform/otel/metric_sdk.hpp"
#include "platform/otel/sdk.hpp"

namespace platform::otel::internal {

// A stable text for an attribute set: the map key of its point.
// REQUIRES: each key once, in order, as Sorted gives them.
std::string Fingerprint(const Attributes& sorted);

// attrs sorted by key, stably, keeping the last value of a repeated key.
Attributes Sorted(const Attributes& attrs);

// What the bound handles of one point add, kept apart per thread: each of the first kOwned
// threads adds to a cell of its own (a cache line no other thread writes), with plain reads
// and writes rather than locked read-modify-writes, since no other thread writes it; later
// threads share one more cell, atomically. A collection adds the cells to the point; every
// cell is atomic, so it reads whole values while the threads go on adding.
class Cells {
 public:
  static constexpr unsigned kOwned = 8;
  // bounds: a histogram's bucket bounds; none for sums.
  explicit Cells(std::vector<double> bounds) : bounds_(std::move(bounds)) {
    if (bounds_.empty()) return;
    for (auto& c : cells_) c.buckets = std::vector<std::atomic<std::uint64_t>>(bounds_.size() + 1);
  }
  const std::vector<double>& bounds() const { return bounds_; }
  void Add(std::int64_t v) {
    auto [c, own] = Mine();
    Bump(c.value, v, own);
  }
  void Put(std::size_t bucket, double v) {
    auto [c, own] = Mine();
    Bump(c.buckets[bucket], std::uint64_t{1}, own);
    Bump(c.sum, v, own);
  }
  // Adds the cells to p. The count is the buckets' total, so the two always agree.
  void AddTo(DataPoint& p) const {
    for (const Cell& c : cells_) {
      p.value += c.value.load(std::memory_order_relaxed);
      p.sum += c.sum.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < c.buckets.size() && i < p.bucket_counts.size(); ++i) {
        std::uint64_t n = c.buckets[i].load(std::memory_order_relaxed);
        p.bucket_counts[i] += n;
        p.count += n;
      }
    }
  }

 private:
  struct alignas(64) Cell {
    std::atomic<std::int64_t> value{0};
    std::atomic<double> sum{0};
    std::vector<std::atomic<std::uint64_t>> buckets;
  };
  // The calling thread's cell, and whether it is the only thread that writes it. Cells of
  // their own pay: BM_HtraceTracingOffMetricsOn (bench/telemetry/htrace_benchmark.cpp).
  std::pair<Cell&, bool> Mine() {
    unsigned n = ThreadNumber();
    if (n < kOwned) return {cells_[n], true};
    return {cells_[kOwned], false};
  }
  // Adds v to a cell: a plain read and write when only the calling thread writes it.
  template <typename T>
  static void Bump(std::atomic<T>& cell, T v, bool own) {
    if (own) {
      cell.store(cell.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
    } else {
      cell.fetch_add(v, std::memory_order_relaxed);
    }
  }
  const std::vector<double> bounds_;
  Cell cells_[kOwned + 1];  // the last is shared by the threads after the first kOwned
};

// What every instrument has: its name, options and kind. A synchronous one keeps its points
// here, one per attribute set, with the cells of their bound handles; an observable one
// gathers its points at each collection instead.
class Instrument {
 public:
  Instrument(std::string name, InstrumentOptions opts, InstrumentKind kind)
      : name_(std::move(name)), opts_(std::move(opts)), kind_(kind), start_(NowUnixNano()) {}
  virtual ~Instrument() = default;

  InstrumentKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // Whether its values come from callbacks at each collection.
  virtual bool observable() const { return false; }

  virtual MetricData Collect() const {
    MetricData m = Empty();
    std::int64_t now = NowUnixNano();
    std::vector<std::pair<std::string, DataPoint>> sorted;
    {
      std::lock_guard l(mu_);
      sorted.reserve(points_.size());
      for (const auto& [key, p] : points_) {
        sorted.emplace_back(key, p);
        if (auto it = cells_.find(&p); it != cells_.end()) it->second->AddTo(sorted.back().second);
      }
    }
    // A stable order for readers: by attribute set.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    m.points.reserve(sorted.size());
    for (auto& [key, p] : sorted) {
      m.points.push_back(std::move(p));
      m.points.back().time_unix_nano = now;
    }
    return m;
  }

 protected:
  MetricData Empty() const { return {name_, opts_.description, opts_.unit, kind_, {}}; }
  std::int64_t start() const { return start_; }

  DataPoint& Point(const Attributes& attrs) {
    // Callers on hot paths pass their attributes sorted already: no copy then.
    bool sorted =
        std::adjacent_find(attrs.begin(), attrs.end(), [](const Attribute& a, const Attribute& b) {
          return !(a.key < b.key);
        }) == attrs.end();
    std::string key = sorted ? Fingerprint(attrs) : Fingerprint(Sorted(attrs));
    auto it = points_.find(key);
    if (it != points_.end()) return it->second;
    DataPoint p;
    p.attributes = Sorted(attrs);
    p.start_unix_nano = start_;
    if (kind_ == InstrumentKind::kHistogram) {
      p.bounds =
          opts_.bucket_boundaries.empty() ? DefaultHistogramBounds() : opts_.bucket_boundaries;
      p.bucket_counts.assign(p.bounds.size() + 1, 0);
    }
    return points_.emplace(std::move(key), std::move(p)).first->second;
  }

  // The cells of p's bound handles, made on the first Bind; called with mu_ held.
  std::shared_ptr<Cells> CellsOf(const DataPoint& p) {
    auto& c = cells_[&p];
    if (!c) c = std::make_shared<Cells>(p.bounds);
    return c;
  }

  mutable std::mutex mu_;

 private:
  std::string name_;
  InstrumentOptions opts_;
  InstrumentKind kind_;
  std::int64_t start_;
  std::unordered_map<std::string, DataPoint> points_;
  std::unordered_map<const DataPoint*, std::shared_ptr<Cells>> cells_;  // guarded by mu_
};

class SumInstrument final : public Instrument, public Int64Counter, public Int64UpDownCounter {
 public:
  using Instrument::Instrument;
  void Add(const Context&, std::int64_t value, const Attributes& attrs) override {
    if (kind() == InstrumentKind::kCounter && value < 0) return;  // monotonic
    std::lock_guard l(mu_);
    Point(attrs).value += value;
  }
  std::shared_ptr<BoundInt64Counter> Bind(Attributes attrs) override;
};

class HistogramInstrument final : public Instrument, public Float64Histogram {
 public:
  using Instrument::Instrument;
  void Record(const Context&, double value, const Attributes& attrs) override {
    if (!(value >= 0) && !(value < 0)) return;  // NaN
    std::lock_guard l(mu_);
    Put(Point(attrs), value);
  }
  std::shared_ptr<BoundFloat64Histogram> Bind(Attributes attrs) override;

 private:
  friend class BoundHistogram;
  // The first bucket whose upper bound is at least value (the last: above every bound). Looked
  // for from the lowest bound when there are few: most values fall in the first buckets.
  static std::size_t Bucket(const std::vector<double>& bounds, double value) {
    if (bounds.size() <= 32) {
      std::size_t i = 0;
      while (i < bounds.size() && bounds[i] < value) ++i;
      return i;
    }
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) -
                                    bounds.begin());
  }
  static void Put(DataPoint& p, double value) {
    ++p.bucket_counts[Bucket(p.bounds, value)];
    ++p.count;
    p.sum += value;
  }
};

// An asynchronous counter or up-down counter: its points are what the registered callbacks
// report at each collection.
class ObservableInstrument final : public Instrument,
                                   public std::enable_shared_from_this<ObservableInstrument> {
 public:
  using Instrument::Instrument;
  bool observable() const override { return true; }

  std::unique_ptr<ObservableRegistration> Register(Int64Callback cb);

  MetricData Collect() const override {
    // One collection at a time runs the callbacks, and a registration going away waits for it.
    std::lock_guard l(callbacks_mu_);
    Gather gather;
    for (const auto& [id, cb] : callbacks_) cb(gather);
    MetricData m = Empty();
    std::int64_t now = NowUnixNano();
    for (auto& [key, p] : gather.points) {  // in the order of their attribute sets
      p.start_unix_nano = start();
      p.time_unix_nano = now;
      m.points.push_back(std::move(p));
    }
    return m;
  }

 private:
  friend class Registration;
  class Gather final : public Int64Observer {
   public:
    void Observe(std::int64_t value, const Attributes& attrs) override {
      Attributes sorted = Sorted(attrs);
      DataPoint& p = points[Fingerprint(sorted)];
      if (p.attributes.empty()) p.attributes = std::move(sorted);
      p.value += value;
    }
    std::map<std::string, DataPoint> points;
  };

  void Remove(std::uint64_t id) {
    std::lock_guard l(callbacks_mu_);
    std::erase_if(callbacks_, [id](const auto& e) { return e.first == id; });
  }

  mutable std::mutex callbacks_mu_;
  std::uint64_t next_id_ = 1;                                       // guarded by callbacks_mu_
  std::vector<std::pair<std::uint64_t, Int64Callback>> callbacks_;  // guarded by callbacks_mu_
};

}  // namespace platform::otel::internal

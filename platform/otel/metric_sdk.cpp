#include "platform/otel/metric_sdk.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace platform::otel {

const std::vector<double>& DefaultHistogramBounds() {
  static const std::vector<double> kBounds{0,   5,   10,   25,   50,   75,   100,  250,
                                           500, 750, 1000, 2500, 5000, 7500, 10000};
  return kBounds;
}

namespace {

// A stable text for an attribute set: the map key of its point.
std::string Fingerprint(const Attributes& sorted) {
  std::string out;
  for (const auto& a : sorted) {
    out += a.key;
    out.push_back('\0');
    out.push_back(static_cast<char>('0' + a.value.index()));
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += v;
          } else {
            out += std::to_string(v);
          }
        },
        a.value);
    out.push_back('\0');
  }
  return out;
}

Attributes Sorted(const Attributes& attrs) {
  Attributes s = attrs;
  std::stable_sort(s.begin(), s.end(),
                   [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  // Keep the last value of a repeated key.
  Attributes out;
  for (auto& a : s) {
    if (!out.empty() && out.back().key == a.key) {
      out.back() = std::move(a);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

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

// Bound handles add to their point's cells, without the instrument's lock.
class BoundSum final : public BoundInt64Counter {
 public:
  BoundSum(std::shared_ptr<Cells> cells, bool monotonic)
      : cells_(std::move(cells)), monotonic_(monotonic) {}
  void Add(std::int64_t value) override {
    if (value == 0 || (monotonic_ && value < 0)) return;  // zero changes nothing
    cells_->Add(value);
  }

 private:
  std::shared_ptr<Cells> cells_;
  const bool monotonic_;
};

class BoundHistogram final : public BoundFloat64Histogram {
 public:
  explicit BoundHistogram(std::shared_ptr<Cells> cells) : cells_(std::move(cells)) {}
  void Record(double value) override {
    if (!(value >= 0) && !(value < 0)) return;  // NaN
    cells_->Put(HistogramInstrument::Bucket(cells_->bounds(), value), value);
  }

 private:
  std::shared_ptr<Cells> cells_;
};

std::shared_ptr<BoundInt64Counter> SumInstrument::Bind(Attributes attrs) {
  std::lock_guard l(mu_);
  return std::make_shared<BoundSum>(CellsOf(Point(attrs)), kind() == InstrumentKind::kCounter);
}

std::shared_ptr<BoundFloat64Histogram> HistogramInstrument::Bind(Attributes attrs) {
  std::lock_guard l(mu_);
  return std::make_shared<BoundHistogram>(CellsOf(Point(attrs)));
}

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

class Registration final : public ObservableRegistration {
 public:
  Registration(std::shared_ptr<ObservableInstrument> inst, std::uint64_t id)
      : inst_(std::move(inst)), id_(id) {}
  ~Registration() override { inst_->Remove(id_); }

 private:
  const std::shared_ptr<ObservableInstrument> inst_;
  const std::uint64_t id_;
};

std::unique_ptr<ObservableRegistration> ObservableInstrument::Register(Int64Callback cb) {
  std::lock_guard l(callbacks_mu_);
  std::uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(cb));
  return std::make_unique<Registration>(shared_from_this(), id);
}

}  // namespace

struct SdkMeterProvider::MeterImpl final : public Meter {
  InstrumentationScope scope;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Instrument>> instruments;

  template <typename I, typename Want>
  Result<std::shared_ptr<Want>> Create(std::string_view name, const InstrumentOptions& opts,
                                       InstrumentKind kind) {
    if (name.empty()) return Fail(Error::New("metric: empty instrument name"));
    constexpr bool kObservable = std::is_same_v<I, ObservableInstrument>;
    std::lock_guard l(mu);
    for (const auto& i : instruments) {
      if (i->name() != name) continue;
      if (i->kind() != kind || i->observable() != kObservable)
        return Fail(Error::New("metric: instrument " + std::string(name) +
                               " already registered with another kind"));
      return std::shared_ptr<Want>(std::static_pointer_cast<I>(i));
    }
    auto inst = std::make_shared<I>(std::string(name), opts, kind);
    instruments.push_back(inst);
    return std::shared_ptr<Want>(inst);
  }

  Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view name,
                                                           const InstrumentOptions& opts) override {
    return Create<SumInstrument, Int64Counter>(name, opts, InstrumentKind::kCounter);
  }
  Result<std::shared_ptr<Int64UpDownCounter>> CreateInt64UpDownCounter(
      std::string_view name, const InstrumentOptions& opts) override {
    return Create<SumInstrument, Int64UpDownCounter>(name, opts, InstrumentKind::kUpDownCounter);
  }
  Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(
      std::string_view name, const InstrumentOptions& opts) override {
    return Create<HistogramInstrument, Float64Histogram>(name, opts, InstrumentKind::kHistogram);
  }
  Result<std::unique_ptr<ObservableRegistration>> CreateInt64ObservableCounter(
      std::string_view name, const InstrumentOptions& opts, Int64Callback cb) override {
    return Observe(name, opts, InstrumentKind::kCounter, std::move(cb));
  }
  Result<std::unique_ptr<ObservableRegistration>> CreateInt64ObservableUpDownCounter(
      std::string_view name, const InstrumentOptions& opts, Int64Callback cb) override {
    return Observe(name, opts, InstrumentKind::kUpDownCounter, std::move(cb));
  }
  Result<std::unique_ptr<ObservableRegistration>> Observe(std::string_view name,
                                                          const InstrumentOptions& opts,
                                                          InstrumentKind kind, Int64Callback cb) {
    if (!cb) return Fail(Error::New("metric: observable instrument without a callback"));
    auto inst = Create<ObservableInstrument, ObservableInstrument>(name, opts, kind);
    if (!inst) return Fail(inst.error());
    return (*inst)->Register(std::move(cb));
  }

  ScopeMetrics Collect() const {
    ScopeMetrics s{scope, {}};
    std::lock_guard l(mu);
    for (const auto& i : instruments) s.metrics.push_back(i->Collect());
    return s;
  }
};

SdkMeterProvider::SdkMeterProvider(Resource resource)
    : resource_(std::make_shared<const Resource>(std::move(resource))) {}

std::shared_ptr<SdkMeterProvider> SdkMeterProvider::Make(
    Resource resource, std::vector<std::shared_ptr<MetricReader>> readers) {
  auto p = std::shared_ptr<SdkMeterProvider>(new SdkMeterProvider(std::move(resource)));
  for (const auto& r : readers) {
    std::lock_guard l(r->mu_);
    r->provider_ = p;
  }
  p->readers_ = std::move(readers);
  return p;
}

std::shared_ptr<Meter> SdkMeterProvider::GetMeter(std::string_view name, std::string_view version) {
  std::lock_guard l(mu_);
  for (const auto& m : meters_) {
    if (m->scope.name == name && m->scope.version == version) return m;
  }
  auto m = std::make_shared<MeterImpl>();
  m->scope = {std::string(name), std::string(version)};
  meters_.push_back(m);
  return m;
}

ResourceMetrics SdkMeterProvider::Collect() const {
  ResourceMetrics rm{resource_, {}};
  std::lock_guard l(mu_);
  for (const auto& m : meters_) rm.scopes.push_back(m->Collect());
  return rm;
}

Result<ResourceMetrics> MetricReader::Collect() const {
  std::shared_ptr<SdkMeterProvider> p;
  {
    std::lock_guard l(mu_);
    p = provider_.lock();
  }
  if (!p) return Fail(Error::New("metric: reader is not registered with a meter provider"));
  return p->Collect();
}

}  // namespace platform::otel

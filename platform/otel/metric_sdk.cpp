// The metrics SDK's meter provider: its meters, each holding the instruments it created (see
// metric_instruments.hpp), and the collection of them all for the provider's readers.
#include "platform/otel/metric_sdk.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/otel/metric_instruments.hpp"

namespace platform::otel {

// Creates instruments by name within meters and collects them for readers. A read goes from the
// reader to its provider, then to each meter and each instrument, and takes the provider's,
// meter's and instrument's locks in that order. The provider owns its readers while they point
// back weakly, so the two form no ownership cycle. Meters and instruments are added but not
// removed, so a repeated request finds the one made first.
const std::vector<double>& DefaultHistogramBounds() {
  // Fifteen bounds make sixteen buckets: 7.5 counts in the third, above 5 and up to 10, and 20000
  // in the last.
  static const std::vector<double> kBounds{0,   5,   10,   25,   50,   75,   100,  250,
                                           500, 750, 1000, 2500, 5000, 7500, 10000};
  return kBounds;
}

using internal::HistogramInstrument;
using internal::Instrument;
using internal::ObservableInstrument;
using internal::SumInstrument;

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
      // The kind alone is not enough, since a synchronous and an observable counter are both
      // kCounter. Together the two checks also establish that the instrument is an I, which the
      // unchecked cast below relies on.
      if (i->kind() != kind || i->observable() != kObservable)
        return Fail(Error::New("metric: instrument " + std::string(name) +
                               " already registered with another kind"));
      // The existing instrument keeps its first options; those of this call are not used.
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
  // Callbacks registered under one name and kind share an instrument, and each call returns a
  // registration for its own callback only.
  Result<std::unique_ptr<ObservableRegistration>> Observe(std::string_view name,
                                                          const InstrumentOptions& opts,
                                                          InstrumentKind kind, Int64Callback cb) {
    // Checked before Create, so a refused call leaves no instrument behind.
    if (!cb) return Fail(Error::New("metric: observable instrument without a callback"));
    auto inst = Create<ObservableInstrument, ObservableInstrument>(name, opts, kind);
    if (!inst) return Fail(inst.error());
    return (*inst)->Register(std::move(cb));
  }

  ScopeMetrics Collect() const {
    ScopeMetrics s{scope, {}};
    // Held while observable instruments run their callbacks, as is the provider's lock when it
    // collects. A callback must not create instruments on this meter or ask the same provider for
    // a meter, since it would wait for a lock its own thread holds.
    std::lock_guard l(mu);
    for (const auto& i : instruments) s.metrics.push_back(i->Collect());
    return s;
  }
};

SdkMeterProvider::SdkMeterProvider(Resource resource)
    : resource_(std::make_shared<const Resource>(std::move(resource))) {}

std::shared_ptr<SdkMeterProvider> SdkMeterProvider::Make(
    Resource resource, std::vector<std::shared_ptr<MetricReader>> readers) {
  // The constructor is private, so std::make_shared could not call it.
  auto p = std::shared_ptr<SdkMeterProvider>(new SdkMeterProvider(std::move(resource)));
  for (const auto& r : readers) {
    // The reader may already be collecting on another thread. A reader given to a second provider
    // follows that one from then on.
    std::lock_guard l(r->mu_);
    r->provider_ = p;
  }
  p->readers_ = std::move(readers);
  return p;
}

std::shared_ptr<Meter> SdkMeterProvider::GetMeter(std::string_view name, std::string_view version) {
  // Held from search to insertion, so one name and version never gets two meters.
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
  // The resource is shared with the result, not copied, and outlives the provider if the caller
  // keeps the result.
  ResourceMetrics rm{resource_, {}};
  std::lock_guard l(mu_);
  for (const auto& m : meters_) rm.scopes.push_back(m->Collect());
  return rm;
}

Result<ResourceMetrics> MetricReader::Collect() const {
  std::shared_ptr<SdkMeterProvider> p;
  {
    // The lock covers only taking a strong pointer. That pointer then keeps the provider alive
    // until the collection ends, even if its last other owner lets go meanwhile.
    std::lock_guard l(mu_);
    p = provider_.lock();
  }
  if (!p) return Fail(Error::New("metric: reader is not registered with a meter provider"));
  return p->Collect();
}

}  // namespace platform::otel

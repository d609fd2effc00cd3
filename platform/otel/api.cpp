/*
 * Holds the process-wide tracer provider, propagator and meter provider, with no-op versions in
 * force until others are set, and ties spans to contexts. Getters cost one atomic load; setters
 * ignore null and publish the new value, and those for the two providers then raise an installed
 * flag. Spans travel in a Context under a private key, and a context without one yields a shared
 * non-recording span. ProcessCounter builds on the meter slot: whenever the provider in force is
 * not the one its last counter was made on, it finds or makes the counter for the new one.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/otel/metric.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otel {
namespace {

// Has no data, so any two compare equal: a key made afresh for a lookup matches the one the span
// was stored under.
struct SpanKey {
  bool operator==(const SpanKey&) const = default;
};

template <std::size_t N>
std::string HexOf(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(N * 2, '0');
  for (std::size_t i = 0; i < N; ++i) {
    // High nibble first: a byte 0xa7 at i = 1 puts 'a' at out[2] and '7' at out[3].
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

// Drops everything recorded on it but still reports the span context it was given. Both fields are
// const, so threads can share one span without a lock.
class NoopSpan final : public Span {
 public:
  NoopSpan(SpanContext sc, std::shared_ptr<TracerProvider> provider)
      : sc_(std::move(sc)), provider_(std::move(provider)) {}
  SpanContext GetContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(AttrKey, AttrValue) override {}
  void SetAttributes(Attributes) override {}
  void AddEvent(std::string, Attributes) override {}
  void RecordError(const Error&, Attributes) override {}
  void SetStatus(StatusCode, std::string) override {}
  void SetName(std::string) override {}
  void End() override {}
  std::shared_ptr<TracerProvider> Provider() const override { return provider_; }

 private:
  const SpanContext sc_;
  const std::shared_ptr<TracerProvider> provider_;
};

class NoopTracer final : public Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string,
                                                  const SpanStartOptions&) override {
    // Carry the parent's span context on, so propagation still works without recording.
    auto span = NonRecordingSpan(SpanFromContext(ctx)->GetContext());
    // The span is passed as a copy because the pair below hands the same one to the caller;
    // context and caller share one object.
    Context with = ContextWithSpan(ctx, span);
    return {std::move(with), std::move(span)};
  }
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view) override {
    // The tracer has no state, so a single one serves every name and version.
    static auto tracer = std::make_shared<NoopTracer>();
    return tracer;
  }
};

class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context&, TextMapCarrier&) const override {}
  Context Extract(const Context& ctx, const TextMapCarrier&) const override { return ctx; }
};

// A counter with its attributes fixed in advance, for either of the two integer counter types. It
// keeps a plain pointer and no ownership, so the counter must outlive the handle. Values are added
// under the background context, not under one of the caller's.
template <typename Counter>
class CounterWithSet final : public BoundInt64Counter {
 public:
  CounterWithSet(Counter* c, Attributes attrs) : c_(c), attrs_(std::move(attrs)) {}
  void Add(std::int64_t value) override { c_->Add(Context::Background(), value, attrs_); }

 private:
  Counter* c_;
  const Attributes attrs_;
};

class HistogramWithSet final : public BoundFloat64Histogram {
 public:
  HistogramWithSet(Float64Histogram* h, Attributes attrs) : h_(h), attrs_(std::move(attrs)) {}
  void Record(double value) override { h_->Record(Context::Background(), value, attrs_); }

 private:
  // Not owned: the histogram must outlive this handle.
  Float64Histogram* h_;
  const Attributes attrs_;
};

// Both bases declare the same Add, so one override serves both, and NoopMeter can return this
// class for either kind of counter.
class NoopCounter final : public Int64Counter, public Int64UpDownCounter {
 public:
  void Add(const Context&, std::int64_t, const Attributes&) override {}
};

class NoopHistogram final : public Float64Histogram {
 public:
  void Record(const Context&, double, const Attributes&) override {}
};

class NoopMeter final : public Meter {
 public:
  Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view,
                                                           const InstrumentOptions&) override {
    return std::make_shared<NoopCounter>();
  }
  Result<std::shared_ptr<Int64UpDownCounter>> CreateInt64UpDownCounter(
      std::string_view, const InstrumentOptions&) override {
    return std::make_shared<NoopCounter>();
  }
  Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(
      std::string_view, const InstrumentOptions&) override {
    return std::make_shared<NoopHistogram>();
  }
};

class NoopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view, std::string_view) override {
    static auto meter = std::make_shared<NoopMeter>();
    return meter;
  }
};

// A process-wide value that is set a few times per process and read on every request. A
// reader gets a reference to the value in force, which stays valid, to that same value, for
// the process's life: every value ever set is kept. So reading takes one atomic load: no lock,
// no reference count touched, no per-thread copy. Read twice per request by the request
// instrumentation: BM_HtraceTracingOffMetricsOn (bench/telemetry/htrace_benchmark.cpp).
template <typename T>
class Published {
 public:
  explicit Published(std::shared_ptr<T> first) { Set(std::move(first)); }
  // The constructor calls Set, so current_ is non-null before the first reader can get here.
  const std::shared_ptr<T>& Get() const { return *current_.load(std::memory_order_acquire); }
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    // Each value gets its own heap cell, so growth of the vector moves only the owning pointers
    // and the references handed out by Get stay valid.
    kept_.push_back(std::make_unique<const std::shared_ptr<T>>(std::move(value)));
    // Pairs with the acquire load in Get: a reader that sees the new address also sees the
    // finished shared_ptr behind it.
    current_.store(kept_.back().get(), std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<const std::shared_ptr<T>>> kept_;  // guarded by mu_
  std::atomic<const std::shared_ptr<T>*> current_{nullptr};      // one of kept_
};

// The process-wide slots. They are leaked on purpose so spans ended during exit still work.
struct Globals {
  Published<TracerProvider> tracer_provider{std::make_shared<NoopTracerProvider>()};
  Published<TextMapPropagator> propagator{std::make_shared<NoopPropagator>()};
  Published<MeterProvider> meter_provider{std::make_shared<NoopMeterProvider>()};
};

Globals& G() {
  // Built on first use, so it also works when called from another file's static initializer; the
  // language makes concurrent first calls wait for one construction.
  static Globals* g = new Globals();
  return *g;
}

// Kept apart from the slots, which hold a no-op from the start: a null check there could not tell
// whether a provider was ever set.
std::atomic<bool> tracer_installed{false};
std::atomic<bool> meter_installed{false};

}  // namespace

std::shared_ptr<BoundInt64Counter> Int64Counter::Bind(Attributes attrs) {
  return std::make_shared<CounterWithSet<Int64Counter>>(this, std::move(attrs));
}

std::shared_ptr<BoundInt64Counter> Int64UpDownCounter::Bind(Attributes attrs) {
  return std::make_shared<CounterWithSet<Int64UpDownCounter>>(this, std::move(attrs));
}

std::shared_ptr<BoundFloat64Histogram> Float64Histogram::Bind(Attributes attrs) {
  return std::make_shared<HistogramWithSet>(this, std::move(attrs));
}

// The default ignores the callback, which therefore never runs, and still reports success with a
// non-null registration. NoopMeter relies on it by not overriding it.
Result<std::unique_ptr<ObservableRegistration>> Meter::CreateInt64ObservableCounter(
    std::string_view, const InstrumentOptions&, Int64Callback) {
  return std::make_unique<ObservableRegistration>();
}

Result<std::unique_ptr<ObservableRegistration>> Meter::CreateInt64ObservableUpDownCounter(
    std::string_view, const InstrumentOptions&, Int64Callback) {
  return std::make_unique<ObservableRegistration>();
}

std::string Hex(const TraceId& id) { return HexOf(id); }
std::string Hex(const SpanId& id) { return HexOf(id); }

std::shared_ptr<Span> NonRecordingSpan(SpanContext sc, std::shared_ptr<TracerProvider> provider) {
  return std::make_shared<NoopSpan>(std::move(sc), std::move(provider));
}

namespace {

// The span stored in ctx, or null.
const std::shared_ptr<Span>* StoredSpan(const Context& ctx) {
  const std::any* v = ctx.Value(SpanKey{});
  // The any holds a pointer to the shared_ptr, not the shared_ptr itself, so the cast gives a
  // pointer to that pointer. Reading the span this way touches no reference count.
  return v != nullptr ? *std::any_cast<const std::shared_ptr<Span>*>(v) : nullptr;
}

}  // namespace

const std::shared_ptr<Span>& SpanFromContext(const Context& ctx) {
  if (const auto* s = StoredSpan(ctx)) return *s;
  // Static because the function returns a reference; all contexts without a span share this one,
  // so callers need no check for a missing entry.
  static const std::shared_ptr<Span> kEmpty = NonRecordingSpan(SpanContext{});
  return kEmpty;
}

bool HasValidSpan(const Context& ctx) {
  const auto* s = StoredSpan(ctx);
  // Asks the stored entry directly, without the fallback of SpanFromContext; no entry, a null span
  // and an invalid span context all give false.
  return s != nullptr && *s != nullptr && (*s)->GetContext().IsValid();
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithHeldValue(ctx, SpanKey{}, std::move(span));
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  // sc is the function's own copy, so the caller's span context keeps its flag.
  sc.remote = true;
  return ContextWithSpan(ctx, NonRecordingSpan(std::move(sc)));
}

const std::shared_ptr<TracerProvider>& GetTracerProvider() { return G().tracer_provider.Get(); }

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  if (!provider) return;
  G().tracer_provider.Set(std::move(provider));
  // Raised after the slot is filled: a thread that reads true then gets this provider or a later
  // one, not the initial no-op.
  tracer_installed.store(true, std::memory_order_release);
}

bool TracerProviderInstalled() { return tracer_installed.load(std::memory_order_acquire); }

const std::shared_ptr<TextMapPropagator>& GetTextMapPropagator() { return G().propagator.Get(); }

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator) {
  if (!propagator) return;
  G().propagator.Set(std::move(propagator));
}

const std::shared_ptr<MeterProvider>& GetMeterProvider() { return G().meter_provider.Get(); }

void SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  if (!provider) return;
  G().meter_provider.Set(std::move(provider));
  meter_installed.store(true, std::memory_order_release);
}

bool MeterProviderInstalled() { return meter_installed.load(std::memory_order_acquire); }

// The counter made on one provider, bound to the attributes; the provider is kept so that no
// other takes its address.
struct ProcessCounter::Made {
  std::shared_ptr<MeterProvider> provider;
  // Typed void because up_down_ chooses between two counter types; the shared_ptr still destroys
  // the right one.
  std::shared_ptr<void> instrument;          // kept: a bound handle is valid while it lives
  std::shared_ptr<BoundInt64Counter> bound;  // null when the instrument could not be made
};

ProcessCounter::ProcessCounter(std::string scope, std::string name, InstrumentOptions opts,
                               Attributes attrs, bool up_down)
    : scope_(std::move(scope)),
      name_(std::move(name)),
      opts_(std::move(opts)),
      attrs_(std::move(attrs)),
      up_down_(up_down) {}

// Defined here because Made is incomplete in the header, and destroying the entries of made_ needs
// the whole type.
ProcessCounter::~ProcessCounter() = default;

void ProcessCounter::Add(std::int64_t value) {
  const std::shared_ptr<MeterProvider>& mp = GetMeterProvider();
  const Made* m = last_.load(std::memory_order_acquire);
  // The usual case takes no lock. With provider A replaced by B, the next Add sees A in the last
  // entry and calls For(B); if A is set again later, For finds its old entry instead of making a
  // second counter.
  if (m == nullptr || m->provider != mp) m = &For(mp);
  if (m->bound) m->bound->Add(value);
}

const ProcessCounter::Made& ProcessCounter::For(const std::shared_ptr<MeterProvider>& mp) {
  std::lock_guard l(mu_);
  // Several threads can miss in Add at once; searching under the lock lets the later ones find the
  // entry the first one made.
  for (const auto& m : made_) {
    if (m->provider == mp) {
      last_.store(m.get(), std::memory_order_release);
      return *m;
    }
  }
  auto m = std::make_unique<Made>();
  m->provider = mp;
  auto meter = mp->GetMeter(scope_, "");
  auto keep = [&](const auto& made) {
    // On failure bound stays null but the entry is still stored below, so Add drops its values for
    // this provider and does not try again on each call.
    if (!made) return;
    m->instrument = *made;
    m->bound = (*made)->Bind(attrs_);
  };
  if (up_down_) {
    keep(meter->CreateInt64UpDownCounter(name_, opts_));
  } else {
    keep(meter->CreateInt64Counter(name_, opts_));
  }
  made_.push_back(std::move(m));
  // Published only once the entry is complete, since Add reads it without the lock. made_ holds
  // entries by pointer, so this address survives its growth.
  last_.store(made_.back().get(), std::memory_order_release);
  return *made_.back();
}

}  // namespace platform::otel

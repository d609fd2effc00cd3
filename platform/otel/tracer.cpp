// The SDK's tracer and tracer provider: a span is sampled, then recorded (or only carried in
// the context), with references to the tracer's scope and the provider's resource.
#include <atomic>
#include <mutex>

#include "platform/otel/sdk.hpp"
#include "platform/otel/span_internal.hpp"

namespace platform::otel {

namespace {

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider> provider, InstrumentationScope scope)
      : provider_(std::move(provider)),
        scope_(std::make_shared<const InstrumentationScope>(std::move(scope))) {}
  ~SdkTracer() override {
    for (auto& slot : slots_) delete slot.load(std::memory_order_acquire);
  }

  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                  const SpanStartOptions& opts) override {
    const SpanContext& parent = SpanFromContext(ctx)->GetContext();
    SpanContext sc;
    bool has_parent = parent.IsValid();
    sc.trace_id = has_parent ? parent.trace_id : NewTraceId();
    sc.span_id = NewSpanId();
    if (has_parent) sc.trace_state = parent.trace_state;
    bool sampled = false;
    if (!provider_->IsShutdown()) {
      SamplingParameters p{&parent, sc.trace_id, name, opts.kind, &opts.attributes};
      sampled = provider_->sampler().ShouldSample(p);
    }
    sc.flags = sampled ? 1 : 0;
    const Refs& refs = Mine();
    std::shared_ptr<Span> span;
    if (sampled) {
      internal::RecordingSpan rec = internal::NewRecordingSpan(refs.provider, sc);
      SpanData& data = *rec.data;
      if (has_parent) data.parent_span_id = parent.span_id;
      data.name = std::move(name);
      data.kind = opts.kind;
      data.attributes = opts.attributes;
      data.start_unix_nano =
          opts.start == std::chrono::system_clock::time_point{}
              ? NowUnixNano()
              : std::chrono::duration_cast<std::chrono::nanoseconds>(opts.start.time_since_epoch())
                    .count();
      data.scope = refs.scope;  // shared, not copied
      data.resource = refs.resource;
      internal::Started(*rec.span);
      span = std::move(rec.span);
    } else {
      // Records nothing, but still names its provider.
      span = NonRecordingSpan(std::move(sc), refs.provider);
    }
    Context with = ContextWithSpan(ctx, span);
    return {std::move(with), std::move(span)};
  }
  std::size_t MaxValueLength() const override { return provider_->limits().attribute_value_length; }

 private:
  // What every span takes a reference to. Each thread takes its references through a set of
  // its own, which points at the same objects but counts in a block of its own: the counts of
  // two threads starting spans at once then live in memory neither writes for the other.
  struct Refs {
    std::shared_ptr<SdkTracerProvider> provider;
    std::shared_ptr<const InstrumentationScope> scope;
    std::shared_ptr<const Resource> resource;
  };
  static constexpr unsigned kSlots = 8;  // threads beyond it share sets, which stays correct
  // Pays on two threads: BM_MailadmHtraceBatch/threads:2 (bench/telemetry/htrace_benchmark.cpp).

  const Refs& Mine() {
    std::atomic<const Refs*>& slot = slots_[ThreadNumber() % kSlots];
    if (const Refs* refs = slot.load(std::memory_order_acquire)) return *refs;
    // The set's own blocks hold the real references for as long as any copy lives. The
    // spans' data (kept by processors, which the provider keeps) holds a block without the
    // provider, or provider, processors and kept spans would keep each other alive.
    struct Data {
      std::shared_ptr<const InstrumentationScope> scope;
      std::shared_ptr<const Resource> resource;
    };
    auto data = std::make_shared<const Data>(Data{scope_, provider_->resource()});
    auto provider = std::make_shared<const std::shared_ptr<SdkTracerProvider>>(provider_);
    auto* fresh = new Refs{std::shared_ptr<SdkTracerProvider>(provider, provider->get()),
                           std::shared_ptr<const InstrumentationScope>(data, data->scope.get()),
                           std::shared_ptr<const Resource>(data, data->resource.get())};
    const Refs* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread of this slot was first
    return *expected;
  }

  std::shared_ptr<SdkTracerProvider> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
  std::atomic<const Refs*> slots_[kSlots] = {};
};

}  // namespace

SdkTracerProvider::SdkTracerProvider(TracerProviderOptions opts)
    : opts_(std::move(opts)), resource_(std::make_shared<const Resource>(opts_.resource)) {
  if (!opts_.sampler) opts_.sampler = AlwaysSample();
}

std::shared_ptr<SdkTracerProvider> SdkTracerProvider::Make(TracerProviderOptions opts) {
  return std::shared_ptr<SdkTracerProvider>(new SdkTracerProvider(std::move(opts)));
}

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name,
                                                     std::string_view version) {
  return std::make_shared<SdkTracer>(shared_from_this(),
                                     InstrumentationScope{std::string(name), std::string(version)});
}

Error SdkTracerProvider::Shutdown(const Context& ctx) {
  std::call_once(shutdown_once_, [&] {
    shutdown_.store(true, std::memory_order_release);
    std::vector<Error> errs;
    for (const auto& p : opts_.processors) {
      if (ctx.Err()) {
        errs.push_back(ctx.Err());
        break;
      }
      errs.push_back(p->Shutdown(ctx));
    }
    shutdown_err_ = Join(std::move(errs));
  });
  return shutdown_err_;
}

Error SdkTracerProvider::ForceFlush(const Context& ctx) {
  std::vector<Error> errs;
  for (const auto& p : opts_.processors) errs.push_back(p->ForceFlush(ctx));
  return Join(std::move(errs));
}

}  // namespace platform::otel

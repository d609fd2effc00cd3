#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>

#include "platform/log/log.hpp"
#include "platform/otel/metric.hpp"
#include "platform/otel/sdk.hpp"
#include "platform/sync/spinlock.hpp"

namespace platform::otel {

std::int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- errors ---

namespace {

std::mutex& HandlerMu() {
  static std::mutex mu;
  return mu;
}
ErrorHandler& CurrentHandler() {
  static ErrorHandler* h = new ErrorHandler();
  return *h;
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard l(HandlerMu());
  CurrentHandler() = std::move(handler);
}

void Handle(const Error& err) {
  if (!err) return;
  ErrorHandler h;
  {
    std::lock_guard l(HandlerMu());
    h = CurrentHandler();
  }
  if (h) {
    h(err);
  } else {
    log::Output(err.Message());
  }
}

// --- ids ---

namespace {

// xoshiro256** (Blackman and Vigna), one per thread, seeded from the system's entropy on the
// thread's first id: fast, and 256 bits of state give every thread a stream of its own.
class IdSource {
 public:
  std::uint64_t Next() {
    if (!seeded_) Seed();
    const std::uint64_t out = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return out;
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  void Seed() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    std::uint32_t words[8];
    seq.generate(words, words + 8);
    for (int i = 0; i < 4; ++i) s_[i] = (std::uint64_t{words[2 * i]} << 32) | words[2 * i + 1];
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state that never moves
    seeded_ = true;
  }

  std::uint64_t s_[4] = {};
  bool seeded_ = false;
};

// Constant-initialised, so that reaching it costs no guard. Per thread, not shared under a
// lock: BM_MailadmHtraceAlways and BM_MailadmHtraceBatch (bench/telemetry/htrace_benchmark.cpp).
thread_local constinit IdSource ids{};

template <std::size_t N>
std::array<std::uint8_t, N> RandomId() {
  static_assert(N % 8 == 0);
  std::array<std::uint8_t, N> id;
  std::uint64_t any;
  do {
    any = 0;
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = ids.Next();
      std::memcpy(id.data() + i, &v, 8);
      any |= v;
    }
  } while (any == 0);
  return id;
}

}  // namespace

TraceId NewTraceId() { return RandomId<16>(); }
SpanId NewSpanId() { return RandomId<8>(); }

// --- samplers ---

namespace {

class FixedSampler final : public Sampler {
 public:
  explicit FixedSampler(bool on) : on_(on) {}
  bool ShouldSample(const SamplingParameters&) const override { return on_; }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double fraction)
      : fraction_(fraction),
        bound_(static_cast<std::uint64_t>(fraction * static_cast<double>(std::uint64_t{1} << 63))) {
  }
  bool ShouldSample(const SamplingParameters& p) const override {
    std::uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = (x << 8) | p.trace_id[i];
    return (x >> 1) < bound_;
  }
  std::string Description() const override {
    return "TraceIDRatioBased{" + std::to_string(fraction_) + "}";
  }

 private:
  double fraction_;
  std::uint64_t bound_;
};

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() {
  static auto s = std::make_shared<FixedSampler>(true);
  return s;
}
std::shared_ptr<Sampler> NeverSample() {
  static auto s = std::make_shared<FixedSampler>(false);
  return s;
}
std::shared_ptr<Sampler> TraceIdRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  if (!(fraction > 0)) fraction = 0;  // also NaN
  return std::make_shared<RatioSampler>(fraction);
}

unsigned ThreadNumber() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// --- limits ---

namespace {

// The whole number, at least `least`, that the variable holds; nullopt for anything else.
std::optional<long long> WholeEnv(const char* name, long long least = 0) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < least) return std::nullopt;
  return n;
}

// The first of the variables that holds a whole number.
std::optional<std::size_t> LimitEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = WholeEnv(n)) return static_cast<std::size_t>(*v);
  }
  return std::nullopt;
}

}  // namespace

SpanLimits SpanLimits::FromEnv() {
  SpanLimits l;
  if (auto v =
          LimitEnv({"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT"}))
    l.attribute_value_length = *v;
  if (auto v = LimitEnv({"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"}))
    l.attribute_count = *v;
  if (auto v = LimitEnv({"OTEL_SPAN_EVENT_COUNT_LIMIT"})) l.event_count = *v;
  if (auto v = LimitEnv({"OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"}))
    l.event_attribute_count = *v;
  return l;
}

std::size_t CutLength(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text.size();  // never more characters than bytes
  std::size_t chars = 0, in_char = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool continues = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (continues && in_char > 0 && in_char < 4) {
      ++in_char;
      continue;
    }
    if (chars == max_chars) return i;  // a further character begins here
    ++chars;
    in_char = 1;
  }
  return text.size();
}

namespace {

// Cuts text to max_chars characters, giving back the room of what is cut.
void Cut(std::string& text, std::size_t max_chars) {
  std::size_t n = CutLength(text, max_chars);
  if (n < text.size()) text = text.substr(0, n);
}

// Cuts the string values among attrs from index `from` on.
void CutValues(Attributes& attrs, std::size_t from, std::size_t max_chars) {
  for (std::size_t i = from; i < attrs.size(); ++i) {
    if (auto* text = std::get_if<std::string>(&attrs[i].value)) Cut(*text, max_chars);
  }
}

// Drops attributes beyond the first max.
void KeepFirst(Attributes& attrs, std::size_t max) {
  if (attrs.size() > max)
    attrs.erase(attrs.begin() + static_cast<std::ptrdiff_t>(max), attrs.end());
}

}  // namespace

// --- spans ---

namespace {

class SdkTracer;

// A sampled span of the SDK, which records.
class SdkSpan final : public Span {
 public:
  // The record is filled in place by the tracer (Start), then Started.
  SdkSpan(std::shared_ptr<SdkTracerProvider> provider, const SpanContext& sc)
      : provider_(std::move(provider)), sc_(sc) {
    data_.context = sc;
  }
  SpanContext GetContext() const override { return sc_; }
  bool IsRecording() const override { return !ended_.load(std::memory_order_acquire); }
  void SetAttribute(AttrKey key, AttrValue value) override {
    if (auto* text = std::get_if<std::string>(&value)) Cut(*text, limits().attribute_value_length);
    std::lock_guard l(mu_);
    if (ended_) return;
    data_.attributes.emplace_back(std::move(key), std::move(value));
    Merge(data_.attributes.size() - 1);
  }
  void SetAttributes(Attributes attrs) override {
    CutValues(attrs, 0, limits().attribute_value_length);
    std::lock_guard l(mu_);
    if (ended_) return;
    std::size_t from = data_.attributes.size();
    if (from == 0 && attrs.capacity() >= data_.attributes.capacity()) {
      data_.attributes = std::move(attrs);  // the first set becomes the span's own, room and all
    } else {
      for (auto& a : attrs) data_.attributes.push_back(std::move(a));
    }
    Merge(from);
  }
  void AddEvent(std::string name, Attributes attrs) override {
    const SpanLimits& lim = limits();
    Cut(name, lim.attribute_value_length);
    KeepFirst(attrs, lim.event_attribute_count);
    CutValues(attrs, 0, lim.attribute_value_length);
    std::lock_guard l(mu_);
    if (ended_ || data_.events.size() >= lim.event_count) return;
    data_.events.push_back({std::move(name), NowUnixNano(), std::move(attrs)});
  }
  void RecordError(const Error& err, Attributes attrs) override {
    if (!err) return;
    attrs.insert(attrs.begin(), {"exception.message", err.Message()});
    attrs.insert(attrs.begin(), {"exception.type", std::string("platform::Error")});
    AddEvent("exception", std::move(attrs));
  }
  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard l(mu_);
    if (ended_ || data_.status == StatusCode::kOk) return;  // Ok is final
    if (code == StatusCode::kUnset) return;
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::move(description) : "";
  }
  void SetName(std::string name) override {
    Cut(name, limits().attribute_value_length);
    std::lock_guard l(mu_);
    if (!ended_) data_.name = std::move(name);
  }
  void End() override { Finish(NowUnixNano()); }
  void EndAt(std::chrono::system_clock::time_point end) override {
    Finish(std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count());
  }
  std::shared_ptr<TracerProvider> Provider() const override { return provider_; }

  // The record, for the tracer to fill before the span is shared.
  SpanData& Record() { return data_; }
  // Takes note of the attributes that the tracer put in the record, within the limits.
  void Started() {
    const SpanLimits& lim = limits();
    Cut(data_.name, lim.attribute_value_length);
    CutValues(data_.attributes, 0, lim.attribute_value_length);
    KeepFirst(data_.attributes, lim.attribute_count);
    for (const auto& a : data_.attributes) key_bits_ |= KeyBit(a.key.view());
  }

 private:
  const SpanLimits& limits() const { return provider_->limits(); }

  // Ends the span as of end_unix_nano and hands its record to the processors.
  void Finish(std::int64_t end_unix_nano) {
    {
      std::lock_guard l(mu_);
      if (ended_.load(std::memory_order_relaxed)) return;
      ended_.store(true, std::memory_order_release);
      data_.end_unix_nano = end_unix_nano;
    }
    // Once ended, nothing else touches data_ (every change checks ended_ under mu_), so it goes
    // to the processors from here, without the lock: each but the last gets a copy.
    if (provider_->IsShutdown()) return;
    const auto& procs = provider_->processors();
    for (std::size_t i = 0; i < procs.size(); ++i) {
      if (i + 1 == procs.size()) {
        procs[i]->OnEnd(std::move(data_));
      } else {
        SpanData copy = data_;
        procs[i]->OnEnd(std::move(copy));
      }
    }
  }

  // One bit per key, from a hash of its length and three of its bytes: a key whose bit no
  // kept key has cannot repeat one, which spares the comparisons for most keys.
  // Measured by BM_MailadmHtraceAlways (bench/telemetry/htrace_benchmark.cpp).
  static std::uint64_t KeyBit(std::string_view k) {
    std::uint64_t h = k.size();
    if (!k.empty()) {
      for (std::size_t i : {std::size_t{0}, k.size() / 2, k.size() - 1}) {
        h = h * 257 + static_cast<unsigned char>(k[i]);
      }
    }
    // The top six bits of a Fibonacci hash.
    return std::uint64_t{1} << ((h * 0x9E3779B97F4A7C15u) >> 58);
  }

  // Folds the attributes from index `from` on into those before: a repeated key keeps its
  // first place and its last value. key_bits_ holds the bits of the keys before `from`.
  void MergeFrom(std::size_t from) {
    auto& as = data_.attributes;
    // Keys whose bits are all new need no comparison and no move: only from the first key
    // whose bit is taken on is there anything to fold.
    std::size_t i = from;
    const std::size_t n = as.size();
    std::uint64_t bits = key_bits_;  // kept in a register, not stored back per key
    for (; i < n; ++i) {
      std::uint64_t b = KeyBit(as[i].key.view());
      if (bits & b) break;
      bits |= b;
    }
    key_bits_ = bits;
    if (i == n) return;
    std::size_t kept = i;
    for (; i < n; ++i) {
      std::string_view key = as[i].key.view();
      std::uint64_t b = KeyBit(key);
      auto end = as.begin() + static_cast<std::ptrdiff_t>(kept);
      auto same = end;
      if (key_bits_ & b) {
        same =
            std::find_if(as.begin(), end, [&](const Attribute& a) { return a.key.view() == key; });
      }
      if (same != end) {
        same->value = std::move(as[i].value);
      } else {
        if (kept != i) as[kept] = std::move(as[i]);
        ++kept;
        key_bits_ |= b;
      }
    }
    as.erase(as.begin() + static_cast<std::ptrdiff_t>(kept), as.end());
  }

  // Folds as MergeFrom does, then drops the new keys beyond the count limit (the keys kept
  // before `from` stay first, and a repeated key changes a value in place).
  void Merge(std::size_t from) {
    MergeFrom(from);
    auto& as = data_.attributes;
    std::size_t max = limits().attribute_count;
    if (as.size() <= max) return;
    key_bits_ = 0;
    KeepFirst(as, max);
    for (const auto& a : as) key_bits_ |= KeyBit(a.key.view());
  }

  std::shared_ptr<SdkTracerProvider> provider_;
  const SpanContext sc_;
  // Guards the record: a span is nearly always changed by the one thread that serves its
  // work, so the lock is rarely contended, and held only for a few stores.
  mutable SpinLock mu_;
  std::atomic<bool> ended_{false};  // written under mu_; read without it by IsRecording
  SpanData data_;
  std::uint64_t key_bits_ = 0;  // KeyBit of every key in data_.attributes; guarded by mu_
};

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
      auto s = std::make_shared<SdkSpan>(refs.provider, sc);
      SpanData& data = s->Record();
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
      s->Started();
      span = std::move(s);
    } else {
      // Records nothing, but still names its provider.
      span = NonRecordingSpan(std::move(sc), refs.provider);
    }
    Context with = ContextWithSpan(ctx, span);
    return {std::move(with), std::move(span)};
  }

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

// --- provider ---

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

// --- batch span processor ---

namespace {
std::optional<long long> PositiveEnv(const char* name) { return WholeEnv(name, 1); }
}  // namespace

BatchOptions BatchOptions::FromEnv() {
  BatchOptions o;
  if (auto v = PositiveEnv("OTEL_BSP_SCHEDULE_DELAY"))
    o.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = PositiveEnv("OTEL_BSP_EXPORT_TIMEOUT"))
    o.export_timeout = std::chrono::milliseconds(*v);
  if (auto v = PositiveEnv("OTEL_BSP_MAX_QUEUE_SIZE"))
    o.max_queue_size = static_cast<std::size_t>(*v);
  if (auto v = PositiveEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"))
    o.max_export_batch_size = static_cast<std::size_t>(*v);
  if (o.max_export_batch_size > o.max_queue_size) o.max_export_batch_size = o.max_queue_size;
  return o;
}

std::size_t SpanBytes(const SpanData& span) {
  auto attrs = [](const Attributes& as) {
    std::size_t n = as.capacity() * sizeof(Attribute);
    for (const auto& a : as) {
      n += a.key.size();
      if (const auto* text = std::get_if<std::string>(&a.value)) n += text->size();
    }
    return n;
  };
  std::size_t n = sizeof(SpanData) + span.name.size() + span.status_description.size() +
                  attrs(span.attributes) + span.events.capacity() * sizeof(SpanEvent);
  for (const auto& e : span.events) n += e.name.size() + attrs(e.attributes);
  return n;
}

void SpanExporter::EncodeSpan(const SpanData&, std::string&) const {}

Error SpanExporter::ExportEncoded(const Context&, const EncodedSpans&) {
  return Error::New("span exporter: takes no encoded spans");
}

void EncodedSpans::Add(const SpanExporter& exp, const SpanData& span) {
  exp.EncodeSpan(span, bytes);
  Appended(span);
}

void EncodedSpans::Appended(const SpanData& span) {
  // Spans of one tracer share their resource and scope, so runs are long.
  if (runs.empty() || runs.back().resource.get() != span.resource.get() ||
      runs.back().scope.get() != span.scope.get()) {
    runs.push_back({span.resource, span.scope, 0});
  }
  runs.back().end = bytes.size();
  ++count;
}

struct BatchSpanProcessor::State {
  // A batch holds spans, or their bytes when the exporter encodes spans itself.
  struct Batch {
    std::vector<SpanData> spans;
    EncodedSpans encoded;
    std::size_t bytes = 0;  // SpanBytes of its spans, as counted in queued_bytes
    std::size_t size() const { return spans.size() + encoded.count; }
    bool empty() const { return size() == 0; }
  };
  std::shared_ptr<SpanExporter> exporter;
  bool encode = false;  // the exporter's EncodesSpans()
  BatchOptions opts;

  // Ended spans wait in one of a few shards, picked by the ending thread's number, each behind
  // a lock of its own: threads that end spans at once do not wait for each other. A shard fills
  // a batch in place; the worker takes batches whole and exports them where they lie, so a span
  // is moved once on its way out (or only its bytes are kept) and the worker writes none of it.
  // A thread's spans keep their order.
  //
  // Exported batches of spans go back to the shard they came from and wait there for its
  // threads, which free them a span or two at a time on their way (OnEnd): memory goes back to
  // the threads that most likely allocated it, instead of the worker freeing it against their
  // allocators' locks. Emptied batches keep their room for the next ones.
  struct alignas(64) Shard {
    // Held for a span's end on the threads of the shard, and briefly by the worker now and
    // then: rarely contended, and held for little work.
    SpinLock mu;
    // All guarded by mu.
    Batch filling;             // the newest spans, at most max_export_batch_size
    std::vector<Batch> full;   // older batches, full, oldest first
    std::vector<Batch> spent;  // exported batches, freed from the back
    std::vector<Batch> rooms;  // empty batches with room
  };
  static constexpr unsigned kShards = 8;  // threads beyond it share shards, which stays correct
  // Pays on two threads: BM_MailadmHtraceBatch/threads:2 (bench/telemetry/htrace_benchmark.cpp).
  static constexpr std::size_t kMaxRooms = 4;  // emptied batches kept per shard
  static constexpr std::size_t kMaxSpent = 4;  // beyond, the worker frees exported spans itself
  // An emptied batch of bytes keeps its room only up to this much: the room of a batch of
  // unusually large spans goes back to the system.
  static constexpr std::size_t kMaxRoomBytes = 1 << 20;
  Shard shards[kShards];
  // Spans waiting in all shards. A span is counted before it is pushed, so the bound holds
  // however many threads end spans at once.
  alignas(64) std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> queued_bytes{0};  // SpanBytes of the spans waiting, likewise
  std::atomic<bool> stopping{false};         // written under mu
  std::atomic<std::uint64_t> dropped{0};

  // The pipeline's counts, in the conventions' names for an SDK's own metrics, on the
  // process-wide meter provider: spans handed to the exporter, spans dropped because the queue
  // was full, spans exported and spans whose export failed (by a bounded "error.type").
  ProcessCounter processed = SpanCount("otel.sdk.processor.span.processed", "", true);
  ProcessCounter queue_full = SpanCount("otel.sdk.processor.span.processed", "queue_full", true);
  ProcessCounter exported = SpanCount("otel.sdk.exporter.span.exported", "", false);
  ProcessCounter export_timeout = SpanCount("otel.sdk.exporter.span.exported", "timeout", false);
  ProcessCounter export_failed = SpanCount("otel.sdk.exporter.span.exported", "_OTHER", false);
  static ProcessCounter SpanCount(std::string name, std::string error_type, bool processor) {
    Attributes attrs;
    if (!error_type.empty()) attrs.push_back({"error.type", std::move(error_type)});
    if (processor) attrs.push_back({"otel.component.type", std::string("batching_span_processor")});
    return ProcessCounter(
        std::string(kSdkScope), std::move(name),
        {processor ? "Spans whose processing has finished." : "Spans exported.", "{span}"},
        std::move(attrs));
  }
  // Made on the provider in force, so that the counts are there (at 0) from the start.
  void ShowCounts() {
    for (ProcessCounter* c : {&processed, &queue_full, &exported, &export_timeout, &export_failed})
      c->Add(0);
  }

  // The worker's side; guards what follows.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<unsigned, Batch>> taken;  // the worker's: batches to export, by shard
  std::uint64_t flush_requests = 0;               // raised by ForceFlush
  std::uint64_t flushes_done = 0;
  std::condition_variable flushed;
  Error last_err;
  // Ends the worker's in-flight export when a shut-down runs out of time.
  std::pair<Context, CancelFunc> life = WithCancel(Context::Background());
  Signal done;

  // An empty batch for sh to fill (sh.mu held): one with room when there is one.
  Batch Room(Shard& sh) const {
    Batch b;
    if (!sh.rooms.empty()) {
      b = std::move(sh.rooms.back());
      sh.rooms.pop_back();
    }
    return b;
  }
  // Moves sh's filling batch to the full ones once it holds a batch's worth (sh.mu held).
  void Filled(Shard& sh) const {
    if (sh.filling.size() == opts.max_export_batch_size) {
      sh.full.push_back(std::move(sh.filling));
      sh.filling = Room(sh);
    }
  }
  // Room for a batch, reserved on its first span, so that a filling batch never moves its
  // spans; bounded for very large batch sizes, which grow past it.
  std::size_t RoomSize() const { return std::min<std::size_t>(opts.max_export_batch_size, 512); }
};

namespace {

using State = BatchSpanProcessor::State;

// Takes every waiting span of every shard into s.taken, a batch at a time, each as it lies.
void TakeAll(State& s) {
  s.taken.clear();
  std::size_t n = 0, bytes = 0;
  for (unsigned i = 0; i < State::kShards; ++i) {
    auto& sh = s.shards[i];
    std::lock_guard l(sh.mu);
    for (auto& b : sh.full) {
      n += b.size();
      bytes += b.bytes;
      s.taken.emplace_back(i, std::move(b));
    }
    sh.full.clear();
    if (!sh.filling.empty()) {
      n += sh.filling.size();
      bytes += sh.filling.bytes;
      s.taken.emplace_back(i, std::move(sh.filling));
      sh.filling = s.Room(sh);
    }
  }
  s.queued.fetch_sub(n, std::memory_order_acq_rel);
  s.queued_bytes.fetch_sub(bytes, std::memory_order_acq_rel);
}

// Gives an exported batch back to its shard: spans to be freed there, bytes as room for the
// next batch. A shard that already holds kMaxSpent batches of spans gets nothing, and the
// spans are freed here.
void GiveBack(State& s, unsigned shard, State::Batch& b) {
  b.bytes = 0;
  if (s.encode && b.encoded.bytes.capacity() > State::kMaxRoomBytes) {
    b.encoded = {};  // freed here, by the worker, rather than kept
    return;
  }
  auto& sh = s.shards[shard];
  std::lock_guard l(sh.mu);
  if (s.encode) {
    b.encoded.Clear();
    if (sh.rooms.size() < State::kMaxRooms) sh.rooms.push_back(std::move(b));
  } else if (sh.spent.size() < State::kMaxSpent) {
    sh.spent.push_back(std::move(b));
  }
}

// Exports what waits, in batches, then gives them back; after a shut-down ran out of time,
// nothing more is sent and what is left is dropped.
void ExportAll(State& s, std::unique_lock<std::mutex>& lock) {
  if (s.queued.load(std::memory_order_acquire) == 0 || s.life.first.Err()) return;
  TakeAll(s);
  lock.unlock();
  Error last;
  for (auto& [shard, batch] : s.taken) {
    if (s.life.first.Err()) {
      s.dropped.fetch_add(batch.size(), std::memory_order_relaxed);
    } else {
      auto [ctx, cancel] = WithTimeout(s.life.first, s.opts.export_timeout);
      const auto n = static_cast<std::int64_t>(batch.size());
      s.processed.Add(n);
      Error err = s.encode ? s.exporter->ExportEncoded(ctx, batch.encoded)
                           : s.exporter->Export(ctx, batch.spans);
      cancel();
      if (err) {
        Handle(err);  // the batch is lost; the service runs on
        last = err;
        (Is(err, ErrDeadlineExceeded) ? s.export_timeout : s.export_failed).Add(n);
      } else {
        s.exported.Add(n);
      }
    }
    GiveBack(s, shard, batch);
    // What its shard did not take is freed here, outside the lock.
    std::vector<SpanData>().swap(batch.spans);
  }
  s.taken.clear();
  lock.lock();
  if (last) s.last_err = last;
}

// Frees the exported spans that no span end took since the last tick.
void FreeIdle(State& s) {
  for (auto& sh : s.shards) {
    std::vector<State::Batch> idle;
    idle.reserve(State::kMaxSpent);
    {
      std::lock_guard l(sh.mu);
      idle.swap(sh.spent);  // the list's room stays with the shard
    }
  }
}

void Work(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  auto next = std::chrono::steady_clock::now() + s->opts.schedule_delay;
  auto full = [&] {
    return s->queued.load(std::memory_order_acquire) >= s->opts.max_export_batch_size;
  };
  while (true) {
    s->cv.wait_until(lock, next, [&] {
      return s->stopping.load(std::memory_order_relaxed) || full() ||
             s->flush_requests != s->flushes_done;
    });
    if (s->stopping.load(std::memory_order_relaxed)) break;
    bool flush = s->flush_requests != s->flushes_done;
    std::uint64_t target = s->flush_requests;
    bool timer = std::chrono::steady_clock::now() >= next;
    if (timer) {
      lock.unlock();
      FreeIdle(*s);
      lock.lock();
    }
    if (flush || timer || full()) ExportAll(*s, lock);
    if (flush) {
      s->flushes_done = target;
      s->flushed.notify_all();
    }
    if (flush || timer) next = std::chrono::steady_clock::now() + s->opts.schedule_delay;
  }
  ExportAll(*s, lock);
  lock.unlock();
  s->done.Fire();
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : state_(std::make_shared<State>()) {
  if (opts.max_queue_size == 0) opts.max_queue_size = 1;
  if (opts.max_export_batch_size == 0 || opts.max_export_batch_size > opts.max_queue_size)
    opts.max_export_batch_size = opts.max_queue_size;
  state_->exporter = std::move(exporter);
  state_->encode = state_->exporter->EncodesSpans();
  state_->opts = opts;
  for (auto& sh : state_->shards) {
    // Room for every list entry there may be, so that handing a batch over never allocates.
    sh.full.reserve(opts.max_queue_size / opts.max_export_batch_size + 1);
    sh.spent.reserve(State::kMaxSpent);
    sh.rooms.reserve(State::kMaxRooms);
  }
  state_->taken.reserve(State::kShards * (opts.max_queue_size / opts.max_export_batch_size + 2));
  state_->ShowCounts();
  worker_ = std::thread(Work, state_);
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->life.second();  // a destroyed processor exports nothing further
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  State& s = *state_;
  const std::size_t bytes = SpanBytes(span);
  std::size_t before = s.queued.fetch_add(1, std::memory_order_acq_rel);
  std::size_t bytes_before = s.queued_bytes.fetch_add(bytes, std::memory_order_acq_rel);
  bool full = before >= s.opts.max_queue_size || bytes_before + bytes > s.opts.max_queue_bytes;
  if (full || s.stopping.load(std::memory_order_acquire)) {
    s.queued.fetch_sub(1, std::memory_order_acq_rel);
    s.queued_bytes.fetch_sub(bytes, std::memory_order_acq_rel);
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    if (full) s.queue_full.Add(1);
    return;
  }
  auto& sh = s.shards[ThreadNumber() % State::kShards];
  if (s.encode) {
    // Only the bytes wait; the span is freed by its owner on the way out, while its memory is
    // at hand. Exported bytes come back as room, never as spans to free.
    std::lock_guard l(sh.mu);
    sh.filling.encoded.Add(*s.exporter, span);
    sh.filling.bytes += bytes;
    s.Filled(sh);
  } else {
    // Each end takes an exported span along and frees it here, outside the lock (two while
    // more than one exported batch waits, to catch up): the frees keep pace with the spans
    // made, on the threads that make them, so that the memory a span leaves is at hand for the
    // next one instead of piling up a batch at a time or overflowing the allocator's
    // per-thread cache.
    constexpr std::size_t kFreedPerEnd = 2;
    std::optional<SpanData> freed[kFreedPerEnd];
    std::lock_guard l(sh.mu);
    auto& spans = sh.filling.spans;
    if (spans.capacity() == 0) spans.reserve(s.RoomSize());
    spans.push_back(std::move(span));
    sh.filling.bytes += bytes;
    s.Filled(sh);
    std::size_t free = sh.spent.size() > 1 ? 2 : 1;
    for (std::size_t n = 0; n < free && !sh.spent.empty();) {
      auto& spent = sh.spent.back().spans;
      if (spent.empty()) {
        // The emptied batch keeps its room for a next one (rooms has room reserved for it).
        if (sh.rooms.size() < State::kMaxRooms) sh.rooms.push_back(std::move(sh.spent.back()));
        sh.spent.pop_back();
        continue;
      }
      freed[n++].emplace(std::move(spent.back()));
      spent.pop_back();
    }
  }
  if (before + 1 == s.opts.max_export_batch_size) {
    // A batch's worth waits. Passing through the worker's lock orders this count before its
    // next look at it, so the wake-up cannot fall between its look and its wait.
    { std::lock_guard l(s.mu); }
    s.cv.notify_all();
  }
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

Error BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return {};
  std::uint64_t target = ++state_->flush_requests;
  state_->last_err = {};
  state_->cv.notify_all();
  auto done = [&] { return state_->flushes_done >= target || state_->stopping; };
  while (!done()) {
    if (ctx.Err()) return ctx.Err();
    state_->flushed.wait_for(lock, std::chrono::milliseconds(10), done);
  }
  return state_->last_err;
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  std::call_once(shutdown_once_, [&] {
    {
      std::lock_guard l(state_->mu);
      state_->stopping = true;
      state_->last_err = {};
    }
    state_->cv.notify_all();
    // Wait for the drain until ctx ends, then abort the export in flight.
    auto id = ctx.Done().OnFire([s = state_] { s->life.second(); });
    state_->done.Wait();
    if (id != 0) ctx.Done().Remove(id);
    if (worker_.joinable()) worker_.join();
    Error err;
    {
      std::lock_guard l(state_->mu);
      err = state_->last_err;
    }
    // What the drain could not send, or what ended while it ran, is dropped.
    for (auto& sh : state_->shards) {
      State::Batch filling;
      std::vector<State::Batch> full;
      {
        std::lock_guard l(sh.mu);
        filling = std::exchange(sh.filling, {});
        full.swap(sh.full);
      }
      // Counted and freed outside the shard's lock, which span ends spin on.
      std::size_t left = filling.size(), left_bytes = filling.bytes;
      for (auto& b : full) {
        left += b.size();
        left_bytes += b.bytes;
      }
      state_->dropped.fetch_add(left, std::memory_order_relaxed);
      state_->queued.fetch_sub(left, std::memory_order_acq_rel);
      state_->queued_bytes.fetch_sub(left_bytes, std::memory_order_acq_rel);
    }
    if (ctx.Err()) err = ctx.Err();
    Error exp_err = state_->exporter->Shutdown(ctx);
    shutdown_err_ = err ? err : exp_err;
  });
  return shutdown_err_;
}

}  // namespace platform::otel

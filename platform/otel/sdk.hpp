// Tracing SDK in the OpenTelemetry model: resource, id generation, samplers, the batch span
// processor and the tracer provider that records spans and hands the ended ones to its
// processors.
//
// Thread safety: every type here is safe for concurrent use. Spans are ended from any thread;
// the batch span processor exports from one background thread of its own and never blocks the
// thread that ends a span (a full queue drops the span).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otel {

// The entity that produces telemetry: a set of attributes (keys unique, first wins on merge).
class Resource {
 public:
  Resource() = default;
  explicit Resource(Attributes attrs);
  const Attributes& attributes() const { return attrs_; }
  // The value of key, or null.
  const AttrValue* Get(std::string_view key) const;
  // Attributes of `over` replace those of `base` with the same key.
  static Resource Merge(const Resource& base, const Resource& over);

 private:
  Attributes attrs_;
};

// "service.name" = "unknown_service:<executable>", the telemetry.sdk.* attributes, then what
// OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME (the latter winning) say.
Resource DefaultResource();
// A service's own resource: "service.name" = service_name (OTEL_SERVICE_NAME winning over it),
// with the attributes of OTEL_RESOURCE_ATTRIBUTES, whose "service.name" does not count.
Resource ServiceResource(std::string_view service_name);
// The telemetry.sdk.* attributes alone.
Attributes SdkAttributes();
// Parses "k1=v1,k2=v2" (values percent-decoded); malformed pairs are an error.
Result<Attributes> ParseResourceAttributes(std::string_view text);

// Random, non-zero identifiers.
TraceId NewTraceId();
SpanId NewSpanId();

struct SamplingParameters {
  const SpanContext* parent = nullptr;  // null or invalid: a root span
  TraceId trace_id{};
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
  const Attributes* attributes = nullptr;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();
// Samples a span when the last 8 bytes of its trace id, big-endian and shifted right by one,
// are below fraction * 2^63. fraction >= 1 samples all, <= 0 none.
std::shared_ptr<Sampler> TraceIdRatioBased(double fraction);

struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanEvent {
  std::string name;
  std::int64_t time_unix_nano = 0;
  Attributes attributes;
};

// What a processor receives for an ended span.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanId parent_span_id{};
  std::int64_t start_unix_nano = 0;
  std::int64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const InstrumentationScope> scope;  // shared by the tracer's spans; null: none
  std::shared_ptr<const Resource> resource;
};

// The memory that span takes, about: its record, texts and attributes.
std::size_t SpanBytes(const SpanData& span);

class SpanExporter;

// Spans that an exporter encoded one at a time (SpanExporter::EncodeSpan), in the order they
// ended: their bytes back to back, and the resource and scope of each run of spans that share
// them.
struct EncodedSpans {
  struct Run {
    std::shared_ptr<const Resource> resource;
    std::shared_ptr<const InstrumentationScope> scope;
    std::size_t end = 0;  // where the run's bytes end
  };
  std::string bytes;
  std::vector<Run> runs;
  std::size_t count = 0;  // spans

  // Appends span, encoded by exp.
  void Add(const SpanExporter& exp, const SpanData& span);
  // Notes span, whose bytes were just appended to bytes.
  void Appended(const SpanData& span);
  // Empties it, keeping its room.
  void Clear() {
    bytes.clear();
    runs.clear();
    count = 0;
  }
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; ends early with the context's error when ctx ends.
  virtual Error Export(const Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;

  // An exporter that sends spans as bytes may offer to encode each span on its own, on the
  // thread that ends it: a batch span processor then keeps the bytes rather than the spans,
  // and the span's memory is freed at once by the thread that filled it. EncodeSpan appends
  // the span's bytes to out and must be safe to call from any thread; ExportEncoded sends a
  // batch of them like Export. Exporters that do not offer it keep the defaults.
  virtual bool EncodesSpans() const { return false; }
  virtual void EncodeSpan(const SpanData& span, std::string& out) const;
  virtual Error ExportEncoded(const Context& ctx, const EncodedSpans& spans);
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // An ended span's record, which the processor may take (move from) or only read.
  virtual void OnEnd(SpanData&& span) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  // Exports what is left and ends; bounded by ctx.
  virtual Error Shutdown(const Context& ctx) = 0;
};

struct BatchOptions {
  std::size_t max_queue_size = 2048;
  // What the waiting spans may hold, as SpanBytes counts it; spans beyond are dropped.
  std::size_t max_queue_bytes = 4 << 20;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};

  // The defaults, changed by OTEL_BSP_SCHEDULE_DELAY, OTEL_BSP_EXPORT_TIMEOUT,
  // OTEL_BSP_MAX_QUEUE_SIZE and OTEL_BSP_MAX_EXPORT_BATCH_SIZE where those hold positive
  // whole numbers. The batch size never exceeds the queue size.
  static BatchOptions FromEnv();
};

// The instrumentation scope of the SDK's own metrics.
inline constexpr std::string_view kSdkScope = "platform/otel/sdk";

// Queues ended sampled spans and exports them in batches from a background thread: when a
// batch is full, every schedule_delay, on ForceFlush and on Shutdown. Counts spans processed,
// dropped for a full queue, exported and failed to export on the process-wide meter provider
// ("otel.sdk.processor.span.processed" and "otel.sdk.exporter.span.exported", failures with
// "error.type").
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts);
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData&& span) override;
  Error ForceFlush(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;

  // Spans dropped because the queue was full, in spans or bytes (or the processor shut down).
  std::uint64_t Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread worker_;
  std::once_flag shutdown_once_;
  Error shutdown_err_;
};

// What one span may hold. Values come from peers (targets, user agents), so the length has a
// bound by default, unlike the unbounded default of the OpenTelemetry SDK: a span then costs a
// few KiB at most however long what a peer sends.
struct SpanLimits {
  static constexpr std::size_t kDefaultValueLength = Tracer::kDefaultMaxValueLength;
  // Characters (UTF-8 sequences of at most 4 bytes) of a string attribute value, an event's
  // attribute values and the span's name; longer ones are cut.
  std::size_t attribute_value_length = kDefaultValueLength;
  std::size_t attribute_count = 128;        // attributes beyond are dropped
  std::size_t event_count = 128;            // events beyond are dropped
  std::size_t event_attribute_count = 128;  // per event

  // The defaults, changed by OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT (else
  // OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT), OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT (else
  // OTEL_ATTRIBUTE_COUNT_LIMIT), OTEL_SPAN_EVENT_COUNT_LIMIT and OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT
  // where those hold whole numbers of zero or more.
  static SpanLimits FromEnv();
};

// The bytes of text that its first max_chars characters take: a character is a lead byte and
// the continuation bytes after it, four bytes at the most, so the result is at most
// 4 * max_chars however malformed the text. Texts of at most max_chars bytes, nearly all of
// them, are answered here without a call; CutLongLength counts the characters of the others.
std::size_t CutLongLength(std::string_view text, std::size_t max_chars);
inline std::size_t CutLength(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text.size();  // never more characters than bytes
  return CutLongLength(text, max_chars);
}

struct TracerProviderOptions {
  std::shared_ptr<Sampler> sampler;  // null: parent-less "always"
  Resource resource;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  SpanLimits limits = SpanLimits::FromEnv();
};

class SdkTracerProvider final : public TracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  static std::shared_ptr<SdkTracerProvider> Make(TracerProviderOptions opts);

  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override;
  // Shuts every processor down under ctx; afterwards new spans are not recorded. Only the
  // first call does the work; later calls give its result.
  Error Shutdown(const Context& ctx);
  Error ForceFlush(const Context& ctx);

  const Sampler& sampler() const { return *opts_.sampler; }
  const SpanLimits& limits() const { return opts_.limits; }
  const std::shared_ptr<const Resource>& resource() const { return resource_; }
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }
  const std::vector<std::shared_ptr<SpanProcessor>>& processors() const { return opts_.processors; }

 private:
  explicit SdkTracerProvider(TracerProviderOptions opts);
  TracerProviderOptions opts_;
  std::shared_ptr<const Resource> resource_;
  std::atomic<bool> shutdown_{false};
  std::once_flag shutdown_once_;
  Error shutdown_err_;
};

// The W3C Trace Context propagator ("traceparent" and "tracestate"). Malformed headers are
// ignored: Extract then gives ctx unchanged (a malformed "tracestate" alone is dropped).
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
};

// Parses a "traceparent" value; an invalid span context when malformed.
SpanContext ParseTraceParent(std::string_view value);
// Limits of a "tracestate": members in a list, and the length of the list kept, of which
// members longer than kLongTraceStateMember are given up first.
inline constexpr std::size_t kMaxTraceStateMembers = 32;
inline constexpr std::size_t kMaxTraceStateLength = 512;
inline constexpr std::size_t kLongTraceStateMember = 128;
// Whether a "tracestate" value is well formed (at most kMaxTraceStateMembers members, valid and
// distinct keys, valid values).
bool ValidTraceState(std::string_view value);
// The trace state that the "tracestate" header lines give together, as if joined by ",":
// empty when they are malformed as a whole; within kMaxTraceStateLength, trimmed as above.
std::string CombineTraceState(const std::vector<std::string_view>& lines);

// A number of the calling thread, given out in the order of the threads' first calls: spreads
// per-thread state over a few slots so that threads write memory of their own.
unsigned ThreadNumber();

// The process-wide handler of errors that telemetry cannot return to anyone (failed background
// exports). By default it writes the error's text as one line through the standard logger.
using ErrorHandler = std::function<void(const Error&)>;
void SetErrorHandler(ErrorHandler handler);
void Handle(const Error& err);

// Nanoseconds since the Unix epoch.
std::int64_t NowUnixNano();

}  // namespace platform::otel

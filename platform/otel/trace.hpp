// Tracing API in the OpenTelemetry model.
//
// Spans, tracers and tracer providers are interfaces; the process-wide tracer provider and
// text-map propagator start as defaults that record nothing (their spans are valid objects
// whose operations have no effect, and which carry the parent's span context along). A
// recording SDK installs itself with SetTracerProvider without any caller changing. Every type
// here is safe for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace platform::otel {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

std::string Hex(const TraceId& id);
std::string Hex(const SpanId& id);

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  // Both ids non-zero.
  bool IsValid() const {
    std::uint64_t t[2], s;
    std::memcpy(t, trace_id.data(), sizeof t);
    std::memcpy(&s, span_id.data(), sizeof s);
    return (t[0] | t[1]) != 0 && s != 0;
  }
  bool IsSampled() const { return (flags & 1) != 0; }
};

using AttrValue = std::variant<std::string, std::int64_t, bool, double>;

namespace internal {
// The top six bits of a Fibonacci hash of a name's length and its first, middle and last bytes.
constexpr std::uint8_t KeyHash(std::string_view k) {
  const auto byte = [k](std::size_t i) { return static_cast<unsigned char>(k[i]); };
  std::uint64_t h = k.size();
  if (!k.empty()) h = ((h * 257 + byte(0)) * 257 + byte(k.size() / 2)) * 257 + byte(k.size() - 1);
  return static_cast<std::uint8_t>((h * 0x9E3779B97F4A7C15u) >> 58);
}
}  // namespace internal

// An attribute's name. A string literal is kept by reference, since names are mostly constants
// of the code and copying them would cost an allocation per attribute on hot paths; any other
// text is owned. Either way the name is one view: reading it, moving it and dropping a literal
// cost no branch on which kind it is. Each name carries six bits of a hash of it, worked out
// once when it is made (for a literal, while compiling), so that code keeping names apart need
// not read them (a span folding repeated keys: BM_MailadmHtraceAlways).
class AttrKey {
 public:
  AttrKey() = default;
  // Only literals (and constexpr arrays) bind here: the length is read at compile time, which a
  // mutable array does not allow, so the text lives unchanged as long as the program.
  template <std::size_t N>
  consteval AttrKey(const char (&literal)[N])  // NOLINT
      : data_(literal),
        size_(std::char_traits<char>::length(literal)),
        hash_(internal::KeyHash(view())) {}
  AttrKey(const std::string& text) { Own(text); }  // NOLINT
  AttrKey(std::string_view text) { Own(text); }    // NOLINT
  AttrKey(const AttrKey& o) : data_(o.data_), size_(o.size_), hash_(o.hash_) {
    if (o.owned_) Own(o.view());
  }
  AttrKey(AttrKey&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        hash_(std::exchange(o.hash_, kEmptyHash)),
        owned_(std::exchange(o.owned_, false)) {}
  AttrKey& operator=(const AttrKey& o) {
    if (this != &o) *this = AttrKey(o);
    return *this;
  }
  AttrKey& operator=(AttrKey&& o) noexcept {
    if (this != &o) {
      Drop();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      hash_ = std::exchange(o.hash_, kEmptyHash);
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  ~AttrKey() { Drop(); }

  constexpr std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](std::size_t i) const { return data_[i]; }
  // Six bits of a hash of the name (of its length and three of its bytes): names of different
  // hashes differ.
  std::uint8_t hash() const { return hash_; }

  friend bool operator==(const AttrKey& a, const AttrKey& b) { return a.view() == b.view(); }
  friend bool operator==(const AttrKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const AttrKey& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const AttrKey& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const AttrKey& a, const AttrKey& b) { return a.view() <=> b.view(); }

 private:
  static constexpr std::uint8_t kEmptyHash = internal::KeyHash({});

  void Own(std::string_view text) {
    hash_ = internal::KeyHash(text);
    if (text.empty()) return;
    char* owned = new char[text.size()];
    std::memcpy(owned, text.data(), text.size());
    data_ = owned;
    size_ = text.size();
    owned_ = true;
  }
  void Drop() {
    if (owned_) delete[] data_;
  }

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint8_t hash_ = kEmptyHash;
  bool owned_ = false;  // data_ was allocated here, rather than being a literal's
};

struct Attribute {
  AttrKey key;
  AttrValue value;
};
using Attributes = std::vector<Attribute>;

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes;                          // seen by the sampler
  std::chrono::system_clock::time_point start{};  // zero: now
};

class TracerProvider;

class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext GetContext() const = 0;
  virtual bool IsRecording() const = 0;
  virtual void SetAttribute(AttrKey key, AttrValue value) = 0;
  virtual void SetAttributes(Attributes attrs) = 0;
  virtual void AddEvent(std::string name, Attributes attrs = {}) = 0;
  // Adds an "exception" event for err (nothing for an empty error); the status is not set.
  virtual void RecordError(const Error& err, Attributes attrs = {}) = 0;
  virtual void SetStatus(StatusCode code, std::string description = "") = 0;
  virtual void SetName(std::string name) = 0;
  // Ends the span; calls after the first have no effect.
  virtual void End() = 0;
  // Ends the span as of the given time (a span that keeps no times just ends).
  virtual void EndAt(std::chrono::system_clock::time_point end) {
    (void)end;
    End();
  }
  // The provider that made the span; null for spans made by no provider.
  virtual std::shared_ptr<TracerProvider> Provider() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span, a child of the span current in ctx (or of a remote span context there), and
  // gives the derived context carrying it as the current span.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                          const SpanStartOptions& opts = {}) = 0;
  // The longest string value, in characters, that this tracer's spans keep: instrumentation
  // cuts the texts it takes from peers to it before it copies them.
  virtual std::size_t MaxValueLength() const { return kDefaultMaxValueLength; }

  static constexpr std::size_t kDefaultMaxValueLength = 512;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name,
                                            std::string_view version = "") = 0;
};

// The span current in ctx; a non-recording span with an invalid context when there is none.
// The reference lives as long as ctx.
const std::shared_ptr<Span>& SpanFromContext(const Context& ctx);
// Whether ctx carries a span whose span context is valid; cheaper than asking the span of
// SpanFromContext when there is none.
bool HasValidSpan(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// A non-recording span that carries sc (for remote parents, the no-op tracer and spans that
// are not sampled), made by provider (null: none).
std::shared_ptr<Span> NonRecordingSpan(SpanContext sc,
                                       std::shared_ptr<TracerProvider> provider = nullptr);
// Context carrying a remote parent's span context as the current (non-recording) span.
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);

// The process-wide tracer provider; a no-op provider until one is installed. The reference
// stays valid, to the provider in force when it was taken, for the process's life: every
// provider installed is kept until the process ends (they are installed a few times at most).
const std::shared_ptr<TracerProvider>& GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// True once a provider other than the no-op default has been installed.
bool TracerProviderInstalled();

// Where a propagator reads and writes headers.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::string_view Get(std::string_view key) const = 0;
  // Every value under key, for carriers where a key may come more than once (HTTP header
  // lines); by default the one that Get gives, if any.
  virtual std::vector<std::string_view> Values(std::string_view key) const {
    std::string_view v = Get(key);
    if (v.empty()) return {};
    return {v};
  }
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
};

// The process-wide propagator; one that does nothing until one is installed. The reference is
// good as GetTracerProvider's.
const std::shared_ptr<TextMapPropagator>& GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator);

}  // namespace platform::otel

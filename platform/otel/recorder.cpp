/*
 * An in-memory tracer provider that keeps started spans for later inspection. A tracer's Start
 * creates a record, adds it to the shared store and returns a span handle that edits the same
 * record, so a span is visible before it ends. The store's single mutex guards the list and the
 * changing fields of its records. Spans and Find hand out copies, which later edits do not affect.
 */
#include "platform/otel/recorder.hpp"

#include <atomic>

namespace platform::otel {

// Held by shared_ptr from the provider, its tracers and its spans, so each of them can use the
// mutex and the records for as long as it exists.
struct RecordingProvider::Store {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<RecordedSpan>> spans;
};

namespace {

// Starts at 1 so that identifiers taken from it are not all zero, which trace context treats as
// invalid. Trace and span identifiers draw from the same counter.
std::atomic<std::uint64_t> next_id{1};

template <std::size_t N>
std::array<std::uint8_t, N> NewId() {
  std::array<std::uint8_t, N> id{};
  std::uint64_t v = next_id.fetch_add(1);
  // Writes the counter big-endian into the last eight bytes: 258 ends in 01 02. A 16-byte trace
  // identifier therefore begins with eight zero bytes.
  for (std::size_t i = 0; i < 8 && i < N; ++i)
    id[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return id;
}

class RecSpan final : public Span {
 public:
  RecSpan(std::shared_ptr<RecordingProvider> provider,
          std::shared_ptr<RecordingProvider::Store> store, std::shared_ptr<RecordedSpan> data)
      : provider_(std::move(provider)), store_(std::move(store)), data_(std::move(data)) {}
  // Takes no lock because the context is filled in before the span is handed out and no method
  // here changes it afterwards.
  SpanContext GetContext() const override { return data_->context; }
  bool IsRecording() const override {
    std::lock_guard l(store_->mu);
    return !data_->ended;
  }
  void SetAttribute(AttrKey key, AttrValue value) override {
    std::lock_guard l(store_->mu);
    data_->attributes.push_back({std::move(key), std::move(value)});
  }
  void SetAttributes(Attributes attrs) override {
    std::lock_guard l(store_->mu);
    for (auto& a : attrs) data_->attributes.push_back(std::move(a));
  }
  void AddEvent(std::string name, Attributes attrs) override {
    std::lock_guard l(store_->mu);
    data_->events.push_back({std::move(name), std::move(attrs)});
  }
  void RecordError(const Error& err, Attributes attrs) override {
    if (!err) return;
    // The message goes in front of the caller's attributes, so a lookup that stops at the first
    // match finds it even if the caller passed the same key.
    attrs.insert(attrs.begin(), {"exception.message", err.Message()});
    // Called without holding the lock: AddEvent takes the same non-recursive mutex, and locking
    // here as well would deadlock.
    AddEvent("exception", std::move(attrs));
  }
  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard l(store_->mu);
    data_->status = code;
    data_->status_description = std::move(description);
  }
  void SetName(std::string name) override {
    std::lock_guard l(store_->mu);
    data_->name = std::move(name);
  }
  // Only marks the record; it was stored at Start, so a span that is never ended can still be
  // found, with ended false.
  void End() override {
    std::lock_guard l(store_->mu);
    data_->ended = true;
  }
  std::shared_ptr<TracerProvider> Provider() const override { return provider_; }

 private:
  std::shared_ptr<RecordingProvider> provider_;
  std::shared_ptr<RecordingProvider::Store> store_;
  std::shared_ptr<RecordedSpan> data_;
};

class RecTracer final : public Tracer {
 public:
  RecTracer(std::shared_ptr<RecordingProvider> provider,
            std::shared_ptr<RecordingProvider::Store> store)
      : provider_(std::move(provider)), store_(std::move(store)) {}
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                  const SpanStartOptions& opts) override {
    auto data = std::make_shared<RecordedSpan>();
    data->name = std::move(name);
    data->kind = opts.kind;
    data->attributes = opts.attributes;
    SpanContext parent = SpanFromContext(ctx)->GetContext();
    // A valid parent passes on its trace identifier; otherwise a new trace begins. The first root
    // span of a process takes 1 for the trace and 2 for the span.
    data->context.trace_id = parent.IsValid() ? parent.trace_id : NewId<16>();
    data->context.span_id = NewId<8>();
    data->context.flags = 1;
    if (parent.IsValid()) {
      data->parent = parent.span_id;
      data->context.trace_state = parent.trace_state;  // as the SDK does
    }
    {
      // The record is complete before it enters the store. Until then no other thread can reach
      // it, so the assignments above need no lock.
      std::lock_guard l(store_->mu);
      store_->spans.push_back(data);
    }
    auto span = std::make_shared<RecSpan>(provider_, store_, data);
    // The returned context carries the new span, so a Start called with it creates a child of this
    // one.
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::shared_ptr<RecordingProvider> provider_;
  std::shared_ptr<RecordingProvider::Store> store_;
};

}  // namespace

RecordingProvider::RecordingProvider() : store_(std::make_shared<Store>()) {}

// The first match wins, and setters append without replacing, so a key set twice gives the earlier
// value. The pointer refers into this record and must not outlive it: keep the result of Find in a
// variable before calling this on it.
const AttrValue* RecordedSpan::Attr(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

std::shared_ptr<Tracer> RecordingProvider::GetTracer(std::string_view, std::string_view) {
  // shared_from_this requires the provider to be owned by a shared_ptr already; on a plain stack
  // object it throws std::bad_weak_ptr.
  return std::make_shared<RecTracer>(shared_from_this(), store_);
}

// The copies are made under the lock and come in the order in which the spans were started.
std::vector<RecordedSpan> RecordingProvider::Spans() const {
  std::lock_guard l(store_->mu);
  std::vector<RecordedSpan> out;
  for (const auto& s : store_->spans) out.push_back(*s);
  return out;
}

// Among spans with equal names the one started first is returned. When none matches the result is
// a default record, so callers cannot tell a miss from the return type alone.
RecordedSpan RecordingProvider::Find(std::string_view name) const {
  for (auto& s : Spans()) {
    if (s.name == name) return s;
  }
  return {};
}

}  // namespace platform::otel

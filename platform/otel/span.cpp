// The SDK's recording span: attributes, events and status within the provider's limits, and
// its record handed to the provider's processors when it ends.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/otel/sdk.hpp"
#include "platform/otel/span_internal.hpp"
#include "platform/sync/spinlock.hpp"

namespace platform::otel {

namespace {

// Cuts text to max_chars characters, giving back the room of what is cut.
[[gnu::noinline]] void CutLong(std::string& text, std::size_t max_chars) {
  std::size_t n = CutLength(text, max_chars);
  if (n < text.size()) text = text.substr(0, n);
}
// The same, at the cost of a comparison for the texts within the limit (nearly all).
void Cut(std::string& text, std::size_t max_chars) {
  if (text.size() > max_chars) CutLong(text, max_chars);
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

namespace {

// A sampled span of the SDK, which records.
class SdkSpan final : public Span {
 public:
  // The tracer fills the record (Record) as of the start, then calls Started.
  SdkSpan(std::shared_ptr<SdkTracerProvider> provider, const SpanContext& sc)
      : provider_(std::move(provider)), sc_(sc) {
    data_.context = sc;
  }
  SpanData& Record() { return data_; }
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

  // Takes note of the attributes that the tracer put in the record, within the limits.
  void Started() {
    const SpanLimits& lim = limits();
    Cut(data_.name, lim.attribute_value_length);
    CutValues(data_.attributes, 0, lim.attribute_value_length);
    KeepFirst(data_.attributes, lim.attribute_count);
    for (const auto& a : data_.attributes) key_bits_ |= KeyBit(a.key);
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

  // One bit per key, from its hash: a key whose bit no kept key has cannot repeat one, which
  // spares the comparisons for most keys.
  // Measured by BM_MailadmHtraceAlways (bench/telemetry/htrace_benchmark.cpp).
  static std::uint64_t KeyBit(const AttrKey& k) { return std::uint64_t{1} << k.hash(); }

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
      std::uint64_t b = KeyBit(as[i].key);
      if (bits & b) break;
      bits |= b;
    }
    key_bits_ = bits;
    if (i == n) return;
    std::size_t kept = i;
    for (; i < n; ++i) {
      std::string_view key = as[i].key.view();
      std::uint64_t b = KeyBit(as[i].key);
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
    for (const auto& a : as) key_bits_ |= KeyBit(a.key);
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

}  // namespace

namespace internal {

RecordingSpan NewRecordingSpan(std::shared_ptr<SdkTracerProvider> provider, const SpanContext& sc) {
  auto span = std::make_shared<SdkSpan>(std::move(provider), sc);
  SpanData* data = &span->Record();
  return {std::move(span), data};
}

void Started(Span& span) { static_cast<SdkSpan&>(span).Started(); }

}  // namespace internal

}  // namespace platform::otel

// A small recording tracer provider for tests: it keeps every span in memory, makes children
// of the current span, and samples everything. Safe for concurrent use. And a span processor
// for tests of the SDK that keeps every ended span's record.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/otel/sdk.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otel {

// Keeps the record of every span that ends, in order.
struct CollectingProcessor : SpanProcessor {
  std::mutex mu;
  std::vector<SpanData> ended;  // guarded by mu
  void OnEnd(SpanData&& s) override {
    std::lock_guard l(mu);
    ended.push_back(std::move(s));
  }
  Error ForceFlush(const Context&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

struct RecordedEvent {
  std::string name;
  Attributes attributes;
};

struct RecordedSpan {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanId parent{};
  Attributes attributes;
  std::vector<RecordedEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  bool ended = false;

  // The attribute's value, or null.
  const AttrValue* Attr(std::string_view key) const;
};

class RecordingProvider : public TracerProvider,
                          public std::enable_shared_from_this<RecordingProvider> {
 public:
  RecordingProvider();
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override;
  // Copies of every span started so far, in start order.
  std::vector<RecordedSpan> Spans() const;
  // The first span of that name (ended or not); a default span when there is none.
  RecordedSpan Find(std::string_view name) const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace platform::otel

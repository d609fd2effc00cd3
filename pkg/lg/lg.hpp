// Span helpers and the lookups of the service's tracer and meter.
//
// Span opens a span named after the function that calls it, labelled with the call's code
// address, file and line. Tracer and Meter give what the telemetry bootstrap kept in the
// context, else the process-wide providers' (which record nothing until one is installed).
// Everything here may be called from any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.hpp"
#include "platform/otel/metric.hpp"
#include "platform/otel/trace.hpp"

namespace kelvane::lg {

// A span that ends when the scope holding it does, on every way out; End before that is
// allowed (ending is idempotent). Move-only, so one scope owns the ending.
class ScopedSpan {
 public:
  ScopedSpan() = default;
  explicit ScopedSpan(std::shared_ptr<platform::otel::Span> span) : span_(std::move(span)) {}
  ScopedSpan(ScopedSpan&& other) noexcept = default;
  ScopedSpan& operator=(ScopedSpan&& other) noexcept {
    if (this != &other) {
      if (span_) span_->End();
      span_ = std::move(other.span_);
    }
    return *this;
  }
  ~ScopedSpan() {
    if (span_) span_->End();
  }

  platform::otel::Span* operator->() const { return span_.get(); }
  platform::otel::Span& operator*() const { return *span_; }
  // The span itself, for those that keep it past the scope (they no longer end it by this).
  const std::shared_ptr<platform::otel::Span>& get() const { return span_; }

 private:
  std::shared_ptr<platform::otel::Span> span_;
};

// Opens a span on Tracer(ctx), a child of the span current in ctx, named after the caller, and
// gives the derived context and the span, which ends when the caller's scope does.
[[gnu::noinline]] std::pair<platform::Context, ScopedSpan> Span(
    const platform::Context& ctx, const platform::otel::SpanStartOptions& opts = {},
    std::source_location loc = std::source_location::current());

std::shared_ptr<platform::otel::Tracer> Tracer(const platform::Context& ctx);
std::shared_ptr<platform::otel::Meter> Meter(const platform::Context& ctx);

// The caller's name and attributes ("pc", "file", "line") for a call at loc whose return
// address is pc. Exposed for tests.
std::pair<std::string, platform::otel::Attributes> attrs(const std::source_location& loc,
                                                         std::uintptr_t pc);

// Reduces a compiler-reported function signature to its qualified name:
// "platform::Error kelvane::service::Harness::Setup(const platform::Context&)" gives
// "kelvane::service::Harness::Setup".
std::string QualifiedName(std::string_view signature);

}  // namespace kelvane::lg

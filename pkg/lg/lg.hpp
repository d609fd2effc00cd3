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

// Opens a span on Tracer(ctx), a child of the span current in ctx, named after the caller, and
// gives the derived context and the span. The caller ends the span on every way out.
[[gnu::noinline]] std::pair<platform::Context, std::shared_ptr<platform::otel::Span>> Span(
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

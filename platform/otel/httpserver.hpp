// HTTP server instrumentation: serves each request of a handler inside a server span and
// records the request metrics.
//
// For each request the handler extracts the incoming trace context with the propagator, starts
// a span of kind server (tracer from the provider of the span current in the request's context
// when that span is valid, else from the tracer provider), serves the request with a context
// that carries the span, then sets the status code, byte counts and, for 5xx and unknown codes,
// an error status. With no tracer provider installed, no span in the request's context and no
// meter provider, the wrapped handler is called directly: nothing is read or changed.
//
// The returned handler is safe for concurrent use; each request gets its own span and writer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/otel/metric.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otel {

inline constexpr std::string_view kHTTPInstrumentationName = "platform/otel/httpserver";
inline constexpr std::string_view kHTTPInstrumentationVersion = "0.1.0";

struct HTTPServerOptions {
  // Names the span; default: the operation name.
  std::function<std::string(std::string_view operation, const http::Request& r)> span_name;
  // Null: the process-wide tracer provider (checked per request).
  std::shared_ptr<TracerProvider> tracer_provider;
  // Null: the process-wide propagator (checked per request).
  std::shared_ptr<TextMapPropagator> propagator;
  // Where the request metrics go. Null: the process-wide meter provider once one is installed.
  std::shared_ptr<MeterProvider> meter_provider;
};

// The instrumented handler over h. The operation names the route in the metrics.
http::HandlerPtr NewHTTPHandler(http::HandlerPtr h, std::string operation,
                                HTTPServerOptions opts = {});

// Whether a status code makes a server span an error: 5xx and codes outside 100..599.
bool ServerStatusIsError(int code);

}  // namespace platform::otel

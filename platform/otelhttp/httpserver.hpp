// HTTP server instrumentation: serves each request of a handler inside a server span and records
// the request metrics, both in the stable HTTP server conventions of OpenTelemetry.
//
// For each request the handler extracts the incoming trace context with the propagator, starts a
// span of kind server (tracer from the provider of the span current in the request's context when
// that span is valid, else from the tracer provider), serves the request with a context that
// carries the span, then sets the status code, body sizes and, for 5xx and unknown codes,
// "error.type" and an error status. A handler that throws is no different: its exception goes on to
// the caller (the server), after the span has ended with an error status, the exception's type as
// "error.type" and its message, and the request has been counted. Texts taken from the request are
// cut to the tracer's value length (Tracer::MaxValueLength) before they are copied. The metrics
// ("http.server.request.duration" in seconds, "http.server.request.body.size" and
// "http.server.response.body.size" in bytes) are labelled by method (unknown ones as "_OTHER"),
// status code, scheme and "error.type" (a handler that threw: "_OTHER" and no status code), so
// their label sets stay few; "http.server.active_requests" counts the requests in flight by method.
// They go to the meter provider in force at each request, so one installed after the handler was
// made gets them. With no tracer provider installed, no span in the request's context and no meter
// provider, the wrapped handler is called directly: nothing is read or changed.
//
// The returned handler is safe for concurrent use; each request gets its own span and writer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/otel/metric.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otelhttp {

inline constexpr std::string_view kHTTPInstrumentationName = "platform/otelhttp";
inline constexpr std::string_view kHTTPInstrumentationVersion = "0.1.0";

struct HTTPServerOptions {
  // Names the span; default: the operation name.
  std::function<std::string(std::string_view operation, const http::Request& r)> span_name;
  // Null: the process-wide tracer provider (checked per request).
  std::shared_ptr<otel::TracerProvider> tracer_provider;
  // Null: the process-wide propagator (checked per request).
  std::shared_ptr<otel::TextMapPropagator> propagator;
  // Where the request metrics go. Null: the process-wide meter provider, from when one is
  // installed (checked per request).
  std::shared_ptr<otel::MeterProvider> meter_provider;
  // The route the handler serves, as the multiplexer's pattern ("/mailadm/"): the span's
  // "http.route". Empty: none.
  std::string route;
};

// The instrumented handler over h; the operation names the span unless span_name is given.
http::HandlerPtr NewHTTPHandler(http::HandlerPtr h, std::string operation,
                                HTTPServerOptions opts = {});

// Reports the connections of server, listening on addr (as given to it), on the meter provider
// (null: the process-wide one now) for as long as the result lives: open connections as the
// observable up-down counter "http.server.open_connections" and accepted ones as the observable
// counter "http.server.accepted_connections" (unit "{connection}"), labelled with the
// listener's "server.address" and "server.port". Null when the instruments cannot be made.
// REQUIRES: server outlives the result.
std::unique_ptr<otel::ObservableRegistration> ObserveConnections(
    const http::Server& server, std::string_view addr,
    std::shared_ptr<otel::MeterProvider> meter_provider = nullptr);

// Counts the answers a server writes itself (http::ServerOptions::own_answers) in the request
// metrics above, on the meter provider (null: the process-wide one in force at each answer), as
// the handler counts its requests: "http.server.request.duration" (from the head's first byte
// until the answer was handed to the socket) and "http.server.response.body.size", labelled by
// method as far as it was read ("_OTHER" when none was), status code, scheme and, for a 5xx,
// "error.type". The request body size and the requests in flight are left alone: such a request
// was never read whole nor handed to a handler. Safe for concurrent use.
std::shared_ptr<http::AnswerObserver> NewOwnAnswerMetrics(
    std::shared_ptr<otel::MeterProvider> meter_provider = nullptr);

// Whether a status code makes a server span an error: 5xx and codes outside 100..599.
bool ServerStatusIsError(int code);

}  // namespace platform::otelhttp

// The OTLP/HTTP trace exporter: sends each batch as a protobuf ExportTraceServiceRequest with
// POST to the traces path ("/v1/traces") on the collector, content type
// "application/x-protobuf", over plain HTTP.
//
// Settings start at the defaults (endpoint "localhost:4318", time-out 10 s per request, no
// compression, retries on), are changed by the OTEL_EXPORTER_OTLP_* variables (ENDPOINT,
// HEADERS, TIMEOUT, COMPRESSION, INSECURE, each also as OTEL_EXPORTER_OTLP_TRACES_*, which
// wins) and then by the options given, which take precedence. Retries follow an exponential
// back-off with jitter on connection errors and on 429, 502, 503 and 504; a Retry-After in
// seconds lengthens the wait (never shortens it below the back-off), and one longer than the
// longest interval ends the export at once. An export with its retries never runs past its
// time-out nor the context's deadline, and every wait ends when the context does. The host
// name is resolved on a thread of its own, so a slow resolver holds no export past those
// bounds either. Creating the exporter contacts nobody.
//
// Thread safety: Export may be called from several threads; Shutdown makes later exports fail.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/otel/sdk.hpp"

namespace platform::otel {

struct RetryConfig {
  bool enabled = true;
  std::chrono::milliseconds initial_interval{5000};
  std::chrono::milliseconds max_interval{30000};
  std::chrono::milliseconds max_elapsed{60000};
};

// The addresses (numeric IPv4 or IPv6 text) of a host name; blocking. Empty: none found.
using ResolveFunc = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct OTLPConfig {
  std::string host = "localhost";
  std::string port = "4318";
  std::string path = "/v1/traces";
  bool insecure = false;  // plain HTTP; TLS is not offered, so it must end up true
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;
  RetryConfig retry;
  // Null: the system's resolver.
  ResolveFunc resolve;
};

using OTLPOption = std::function<void(OTLPConfig&)>;

// Plain HTTP without TLS.
OTLPOption WithInsecure();
// "host" or "host:port" (port 4318 when none); no scheme and no path.
OTLPOption WithEndpoint(std::string endpoint);
OTLPOption WithRetry(RetryConfig retry);
OTLPOption WithTimeout(std::chrono::milliseconds timeout);
OTLPOption WithResolver(ResolveFunc resolve);

// The Host header for host and port: IPv6 addresses in brackets, port 80 left out.
std::string HostHeader(std::string_view host, std::string_view port);

// The settings that the environment and then opts give; an error for malformed values.
Result<OTLPConfig> LoadOTLPConfig(const std::vector<OTLPOption>& opts);

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::vector<OTLPOption>& opts);

// The serialised ExportTraceServiceRequest for spans: one ResourceSpans per resource, one
// ScopeSpans per instrumentation scope, in order of first appearance.
std::string EncodeTraces(const std::vector<SpanData>& spans);
// The same into buf, whose content it replaces (its room is reused).
void EncodeTraces(const std::vector<SpanData>& spans, std::string& buf);
// Appends span as the exporter encodes it on its own: the Span message with its field number
// in ScopeSpans, to be framed by the EncodeTraces below.
void AppendSpan(const SpanData& span, std::string& out);
// The request for spans encoded one at a time by AppendSpan, grouped as above.
void EncodeTraces(const EncodedSpans& spans, std::string& buf);
// The same request as pieces to send one after another (the content of pieces is replaced):
// the framing, written into frame, between runs of the spans' bytes, which stay where they lie.
// The pieces point into frame and spans, and hold while neither changes.
void FrameTraces(const EncodedSpans& spans, std::string& frame,
                 std::vector<std::string_view>& pieces);

}  // namespace platform::otel

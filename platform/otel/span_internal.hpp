// Between the SDK's tracer and its span: what the tracer needs to start a recording span. Not
// for use outside platform/otel.
#pragma once

#include <memory>

#include "platform/otel/sdk.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otel::internal {

// A recording span of context sc and its record, which the tracer fills in place as of the
// span's start (parent, name, kind, attributes, start time, scope and resource) and then hands
// to Started. In place, not moved in: a record moved costs a move and a destruction of each of
// its members for every span (bench/telemetry/README.md, the traced request's instructions).
struct RecordingSpan {
  std::shared_ptr<Span> span;
  SpanData* data;
};
RecordingSpan NewRecordingSpan(std::shared_ptr<SdkTracerProvider> provider, const SpanContext& sc);
// Cuts what the tracer filled to the provider's limits. REQUIRES: span came from
// NewRecordingSpan and no other thread has it yet.
void Started(Span& span);

}  // namespace platform::otel::internal

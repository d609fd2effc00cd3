// Between the SDK's tracer and its span: what the tracer needs to start a recording span. Not
// for use outside platform/otel.
#pragma once

#include <memory>

#include "platform/otel/sdk.hpp"
#include "platform/otel/trace.hpp"

namespace platform::otel::internal {

// A span that records into data, filled by the tracer as of the span's start (context, parent,
// name, kind, attributes, start time, scope and resource); cut to the provider's limits here.
std::shared_ptr<Span> NewRecordingSpan(std::shared_ptr<SdkTracerProvider> provider, SpanData data);

}  // namespace platform::otel::internal

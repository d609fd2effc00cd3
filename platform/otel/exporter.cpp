// What exporters share: the size of a span's record and the spans encoded one at a time.
#include "platform/otel/sdk.hpp"

namespace platform::otel {

std::size_t SpanBytes(const SpanData& span) {
  auto attrs = [](const Attributes& as) {
    std::size_t n = as.capacity() * sizeof(Attribute);
    for (const auto& a : as) {
      n += a.key.size();
      if (const auto* text = std::get_if<std::string>(&a.value)) n += text->size();
    }
    return n;
  };
  std::size_t n = sizeof(SpanData) + span.name.size() + span.status_description.size() +
                  attrs(span.attributes) + span.events.capacity() * sizeof(SpanEvent);
  for (const auto& e : span.events) n += e.name.size() + attrs(e.attributes);
  return n;
}

void SpanExporter::EncodeSpan(const SpanData&, std::string&) const {}

Error SpanExporter::ExportEncoded(const Context&, const EncodedSpans&) {
  return Error::New("span exporter: takes no encoded spans");
}

void EncodedSpans::Add(const SpanExporter& exp, const SpanData& span) {
  exp.EncodeSpan(span, bytes);
  Appended(span);
}

void EncodedSpans::Appended(const SpanData& span) {
  // Spans of one tracer share their resource and scope, so runs are long.
  if (runs.empty() || runs.back().resource.get() != span.resource.get() ||
      runs.back().scope.get() != span.scope.get()) {
    runs.push_back({span.resource, span.scope, 0});
  }
  runs.back().end = bytes.size();
  ++count;
}

}  // namespace platform::otel

#include <map>

#include "platform/otel/otlp.hpp"
#include "proto/otlp_trace.pb.h"

namespace platform::otel {

namespace pb = ::opentelemetry::proto::trace::v1;

namespace {

void Fill(google::protobuf::RepeatedPtrField<pb::KeyValue>* out, const Attributes& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    auto* v = kv->mutable_value();
    std::visit(
        [v](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v->set_string_value(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            v->set_bool_value(x);
          } else if constexpr (std::is_same_v<T, double>) {
            v->set_double_value(x);
          } else {
            v->set_int_value(x);
          }
        },
        a.value);
  }
}

template <std::size_t N>
std::string Bytes(const std::array<std::uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

}  // namespace

std::string EncodeTraces(const std::vector<SpanData>& spans) {
  pb::ExportTraceServiceRequest req;
  std::map<const Resource*, pb::ResourceSpans*> by_resource;
  std::map<std::pair<pb::ResourceSpans*, std::pair<std::string, std::string>>, pb::ScopeSpans*> by_scope;
  for (const auto& s : spans) {
    pb::ResourceSpans*& rs = by_resource[s.resource.get()];
    if (rs == nullptr) {
      rs = req.add_resource_spans();
      if (s.resource) Fill(rs->mutable_resource()->mutable_attributes(), s.resource->attributes());
    }
    pb::ScopeSpans*& ss = by_scope[{rs, {s.scope.name, s.scope.version}}];
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(s.scope.name);
      ss->mutable_scope()->set_version(s.scope.version);
    }
    pb::Span* p = ss->add_spans();
    p->set_trace_id(Bytes(s.context.trace_id));
    p->set_span_id(Bytes(s.context.span_id));
    p->set_trace_state(s.context.trace_state);
    if (s.parent_span_id != SpanId{}) p->set_parent_span_id(Bytes(s.parent_span_id));
    p->set_name(s.name);
    p->set_kind(static_cast<pb::Span::SpanKind>(static_cast<int>(s.kind)));
    p->set_start_time_unix_nano(static_cast<std::uint64_t>(s.start_unix_nano));
    p->set_end_time_unix_nano(static_cast<std::uint64_t>(s.end_unix_nano));
    Fill(p->mutable_attributes(), s.attributes);
    for (const auto& e : s.events) {
      auto* pe = p->add_events();
      pe->set_time_unix_nano(static_cast<std::uint64_t>(e.time_unix_nano));
      pe->set_name(e.name);
      Fill(pe->mutable_attributes(), e.attributes);
    }
    if (s.status != StatusCode::kUnset) {
      p->mutable_status()->set_code(static_cast<pb::Status::StatusCode>(static_cast<int>(s.status)));
      p->mutable_status()->set_message(s.status_description);
    }
    p->set_flags(s.context.flags);  // bits 0-7: the W3C trace flags
  }
  return req.SerializeAsString();
}

}  // namespace platform::otel

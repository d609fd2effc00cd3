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
const char* Bytes(const std::array<std::uint8_t, N>& id) {
  return reinterpret_cast<const char*>(id.data());
}

}  // namespace

std::string EncodeTraces(const std::vector<SpanData>& spans) {
  // The messages live in an arena whose first block is kept by the thread between calls, so a
  // batch costs few allocations.
  thread_local std::vector<char> first_block(256 * 1024);
  google::protobuf::ArenaOptions arena_opts;
  arena_opts.initial_block = first_block.data();
  arena_opts.initial_block_size = first_block.size();
  google::protobuf::Arena arena(arena_opts);
  auto* req = google::protobuf::Arena::CreateMessage<pb::ExportTraceServiceRequest>(&arena);

  // Spans of one batch share a handful of resources and scopes: a short list serves.
  struct Group {
    const Resource* resource;
    const InstrumentationScope* scope;
    pb::ResourceSpans* rs;
    pb::ScopeSpans* ss;
  };
  std::vector<Group> groups;
  static const InstrumentationScope kNoScope;
  for (const auto& s : spans) {
    const Resource* res = s.resource.get();
    const InstrumentationScope& scope = s.scope ? *s.scope : kNoScope;
    pb::ResourceSpans* rs = nullptr;
    pb::ScopeSpans* ss = nullptr;
    for (const auto& g : groups) {
      if (g.resource != res) continue;
      rs = g.rs;
      if (g.scope == &scope || (g.scope->name == scope.name && g.scope->version == scope.version)) {
        ss = g.ss;
        break;
      }
    }
    if (rs == nullptr) {
      rs = req->add_resource_spans();
      if (res) Fill(rs->mutable_resource()->mutable_attributes(), res->attributes());
    }
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(scope.name);
      ss->mutable_scope()->set_version(scope.version);
      groups.push_back({res, &scope, rs, ss});
    }
    pb::Span* p = ss->add_spans();
    p->set_trace_id(Bytes(s.context.trace_id), s.context.trace_id.size());
    p->set_span_id(Bytes(s.context.span_id), s.context.span_id.size());
    p->set_trace_state(s.context.trace_state);
    if (s.parent_span_id != SpanId{}) p->set_parent_span_id(Bytes(s.parent_span_id), s.parent_span_id.size());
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
  return req->SerializeAsString();
}

}  // namespace platform::otel

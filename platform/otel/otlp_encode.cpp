// The ExportTraceServiceRequest of proto/otlp_trace.proto, written straight from the spans in
// the protobuf wire format. The size of each message within a span is worked out from its fields
// first, so that its length goes before them; a span's own fields go into room made once for at
// least all of them, after two bytes for their length, and are moved in the rare case that it
// takes more or fewer. Each span is written on its own; a request is the framing by resource and
// scope around the spans' bytes. Building the generated message objects first cost more than
// everything else an export does (a copy of every string, an object per attribute); the
// generated classes of the same .proto read these bytes back in the tests. Fields at their
// proto3 default are left out, as the generated code does.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/otel/otlp.hpp"

namespace platform::otel {

namespace {

// Field numbers of proto/otlp_trace.proto.
namespace field {
// ExportTraceServiceRequest
constexpr int kResourceSpans = 1;
// ResourceSpans
constexpr int kResource = 1, kScopeSpans = 2;
// Resource
constexpr int kResourceAttributes = 1;
// ScopeSpans
constexpr int kScope = 1, kSpans = 2;
// InstrumentationScope
constexpr int kScopeName = 1, kScopeVersion = 2;
// Span
constexpr int kTraceId = 1, kSpanId = 2, kTraceState = 3, kParentSpanId = 4, kName = 5, kKind = 6,
              kStart = 7, kEnd = 8, kAttributes = 9, kEvents = 11, kStatus = 15, kFlags = 16;
// Span.Event
constexpr int kEventTime = 1, kEventName = 2, kEventAttributes = 3;
// Status
constexpr int kStatusMessage = 2, kStatusCode = 3;
// KeyValue
constexpr int kKey = 1, kValue = 2;
// AnyValue
constexpr int kString = 1, kBool = 2, kInt = 3, kDouble = 4;
}  // namespace field

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

constexpr std::size_t VarintSize(std::uint64_t v) {
  return v < 0x80 ? 1 : static_cast<std::size_t>((std::bit_width(v) + 6) / 7);
}

// A message is written in two steps: its size is worked out from the fields, then the bytes go
// where the writing functions below are pointed, each taking a pointer and giving it back
// advanced. Each Put function has a Size function beside it that counts exactly the bytes it
// writes. (A writer that checked its room at every field and moved a message's fields whenever
// its length took more bytes than the room left for it cost a span two fifths more:
// bench/telemetry/README.md.)

constexpr std::size_t TagSize(int f) { return VarintSize(static_cast<std::uint64_t>(f) << 3); }
// The tag and length of a length-delimited field of n bytes, and the whole field.
constexpr std::size_t HeadSize(int f, std::size_t n) { return TagSize(f) + VarintSize(n); }
constexpr std::size_t LenSize(int f, std::size_t n) { return HeadSize(f, n) + n; }
constexpr std::size_t VarintFieldSize(int f, std::uint64_t v) { return TagSize(f) + VarintSize(v); }

char* PutVarint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}
char* PutTag(char* p, int f, WireType t) {
  return PutVarint(p, (static_cast<std::uint64_t>(f) << 3) | t);
}
// The tag and length of a length-delimited field of n bytes (which the caller writes next).
char* PutLen(char* p, int f, std::size_t n) { return PutVarint(PutTag(p, f, kLen), n); }
// Most texts here are short (keys, methods, addresses): up to 16 bytes are copied in two moves
// that may overlap instead of a call to memcpy (BM_EncodeSpans, bench/telemetry/README.md).
char* PutRaw(char* p, std::string_view b) {
  const char* s = b.data();
  const std::size_t n = b.size();
  const auto moves = [&]<typename T>(T) {
    T head, tail;
    std::memcpy(&head, s, sizeof head);
    std::memcpy(&tail, s + n - sizeof tail, sizeof tail);
    std::memcpy(p, &head, sizeof head);
    std::memcpy(p + n - sizeof tail, &tail, sizeof tail);
  };
  if (n > 16) {
    std::memcpy(p, s, n);
  } else if (n >= 8) {
    moves(std::uint64_t{});
  } else if (n >= 4) {
    moves(std::uint32_t{});
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
  }
  return p + n;
}
char* PutBytes(char* p, int f, std::string_view b) { return PutRaw(PutLen(p, f, b.size()), b); }
// v's bytes, least significant first.
template <typename T>
char* PutLittle(char* p, T v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}
char* PutFixed64(char* p, int f, std::uint64_t v) { return PutLittle(PutTag(p, f, kFixed64), v); }
char* PutFixed32(char* p, int f, std::uint32_t v) { return PutLittle(PutTag(p, f, kFixed32), v); }
char* PutVarintField(char* p, int f, std::uint64_t v) {
  return PutVarint(PutTag(p, f, kVarint), v);
}

// Appends n bytes to out, written by put from where they begin; put gives back where it
// stopped, which must be their end. The string's room grows geometrically.
template <typename Put>
void Append(std::string& out, std::size_t n, Put&& put) {
  const std::size_t at = out.size();
  // The library may offer more room than asked for; the size is the one asked for.
  out.resize_and_overwrite(at + n, [&](char* base, std::size_t) {
    // A size that disagrees with its writer is a bug here that would write past the room.
    if (put(base + at) != base + at + n) std::abort();
    return at + n;
  });
}

// The AnyValue message of v.
std::size_t ValueSize(const AttrValue& v) {
  switch (v.index()) {
    case 0:
      return LenSize(field::kString, std::get<std::string>(v).size());
    case 1:
      return VarintFieldSize(field::kInt, static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
    case 2:
      return VarintFieldSize(field::kBool, 1);
    default:
      return TagSize(field::kDouble) + 8;
  }
}
char* PutValue(char* p, const AttrValue& v) {
  switch (v.index()) {
    case 0:
      return PutBytes(p, field::kString, std::get<std::string>(v));
    case 1:
      return PutVarintField(p, field::kInt, static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
    case 2:
      return PutVarintField(p, field::kBool, std::get<bool>(v) ? 1 : 0);
    default:
      return PutFixed64(p, field::kDouble, std::bit_cast<std::uint64_t>(std::get<double>(v)));
  }
}

// The KeyValue message of a, whose value takes value bytes (ValueSize).
std::size_t KeyValueSize(const Attribute& a, std::size_t value) {
  return (a.key.empty() ? 0 : LenSize(field::kKey, a.key.size())) + LenSize(field::kValue, value);
}

// attrs as the repeated field f.
std::size_t AttrsSize(int f, const Attributes& attrs) {
  std::size_t n = 0;
  for (const auto& a : attrs) n += LenSize(f, KeyValueSize(a, ValueSize(a.value)));
  return n;
}
char* PutAttrs(char* p, int f, const Attributes& attrs) {
  for (const auto& a : attrs) {
    const std::size_t value = ValueSize(a.value);
    p = PutLen(p, f, KeyValueSize(a, value));
    if (!a.key.empty()) p = PutBytes(p, field::kKey, a.key.view());
    p = PutValue(PutLen(p, field::kValue, value), a.value);
  }
  return p;
}

// The Span.Event message of e.
std::size_t EventSize(const SpanEvent& e) {
  return (e.time_unix_nano != 0 ? TagSize(field::kEventTime) + 8 : 0) +
         (e.name.empty() ? 0 : LenSize(field::kEventName, e.name.size())) +
         AttrsSize(field::kEventAttributes, e.attributes);
}
char* PutEvent(char* p, const SpanEvent& e) {
  if (e.time_unix_nano != 0)
    p = PutFixed64(p, field::kEventTime, static_cast<std::uint64_t>(e.time_unix_nano));
  if (!e.name.empty()) p = PutBytes(p, field::kEventName, e.name);
  return PutAttrs(p, field::kEventAttributes, e.attributes);
}

// The Status message of s (written when its code is set).
std::size_t StatusSize(const SpanData& s) {
  return (s.status_description.empty()
              ? 0
              : LenSize(field::kStatusMessage, s.status_description.size())) +
         VarintFieldSize(field::kStatusCode, static_cast<std::uint64_t>(s.status));
}
char* PutStatus(char* p, const SpanData& s) {
  if (!s.status_description.empty()) p = PutBytes(p, field::kStatusMessage, s.status_description);
  return PutVarintField(p, field::kStatusCode, static_cast<std::uint64_t>(s.status));
}

// The InstrumentationScope message of s.
std::size_t ScopeSize(const InstrumentationScope& s) {
  return (s.name.empty() ? 0 : LenSize(field::kScopeName, s.name.size())) +
         (s.version.empty() ? 0 : LenSize(field::kScopeVersion, s.version.size()));
}
char* PutScope(char* p, const InstrumentationScope& s) {
  if (!s.name.empty()) p = PutBytes(p, field::kScopeName, s.name);
  if (!s.version.empty()) p = PutBytes(p, field::kScopeVersion, s.version);
  return p;
}

template <std::size_t N>
std::string_view IdBytes(const std::array<std::uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

// At least the bytes that PutSpan writes for s: a field's tag and length take at most 12 bytes,
// a number's field at most 11.
std::size_t SpanBound(const SpanData& s) {
  constexpr std::size_t kField = 12;
  const auto attrs = [](const Attributes& as) {
    std::size_t n = 0;
    for (const auto& a : as) {
      // The KeyValue, its key, its AnyValue and the value within.
      const auto* text = std::get_if<std::string>(&a.value);
      n += 4 * kField + a.key.size() + (text ? text->size() : 0);
    }
    return n;
  };
  // Ids, times, kind, flags, the status and the framing of the texts.
  std::size_t n = 16 * kField + s.context.trace_state.size() + s.name.size() +
                  s.status_description.size() + attrs(s.attributes);
  for (const auto& e : s.events) n += 3 * kField + e.name.size() + attrs(e.attributes);
  return n;
}
char* PutSpan(char* p, const SpanData& s) {
  p = PutBytes(p, field::kTraceId, IdBytes(s.context.trace_id));
  p = PutBytes(p, field::kSpanId, IdBytes(s.context.span_id));
  if (!s.context.trace_state.empty()) p = PutBytes(p, field::kTraceState, s.context.trace_state);
  if (s.parent_span_id != SpanId{})
    p = PutBytes(p, field::kParentSpanId, IdBytes(s.parent_span_id));
  if (!s.name.empty()) p = PutBytes(p, field::kName, s.name);
  if (s.kind != SpanKind{}) p = PutVarintField(p, field::kKind, static_cast<std::uint64_t>(s.kind));
  if (s.start_unix_nano != 0)
    p = PutFixed64(p, field::kStart, static_cast<std::uint64_t>(s.start_unix_nano));
  if (s.end_unix_nano != 0)
    p = PutFixed64(p, field::kEnd, static_cast<std::uint64_t>(s.end_unix_nano));
  p = PutAttrs(p, field::kAttributes, s.attributes);
  for (const auto& e : s.events) p = PutEvent(PutLen(p, field::kEvents, EventSize(e)), e);
  if (s.status != StatusCode::kUnset) p = PutStatus(PutLen(p, field::kStatus, StatusSize(s)), s);
  if (s.context.flags != 0) p = PutFixed32(p, field::kFlags, s.context.flags);  // the W3C flags
  return p;
}

// The request's framing around runs of encoded spans, grouped by resource, then by scope, in
// order of first appearance; a batch holds a handful of each, so short lists serve.
class Framing {
 public:
  // Adds run i, of the given resource and scope, whose spans' bytes take size bytes.
  void Add(const Resource* resource, const InstrumentationScope* scope, std::size_t i,
           std::size_t size) {
    static const InstrumentationScope kNoScope;
    if (scope == nullptr) scope = &kNoScope;
    ResourceGroup* rg = nullptr;
    for (auto& g : groups_) {
      if (g.resource == resource) rg = &g;
    }
    if (rg == nullptr) rg = &groups_.emplace_back(ResourceGroup{resource, {}});
    ScopeGroup* sg = nullptr;
    for (auto& g : rg->scopes) {
      if (g.scope == scope ||
          (g.scope->name == scope->name && g.scope->version == scope->version)) {
        sg = &g;
      }
    }
    if (sg == nullptr) sg = &rg->scopes.emplace_back(ScopeGroup{scope, {}});
    sg->runs.push_back(i);
    sg->runs_size += size;
  }

  // Writes the framing into frame (its content replaced), calling run(frame_size, i) where the
  // bytes of run i go, frame_size being the framing written until then.
  template <typename Run>
  void Encode(std::string& frame, Run&& run) {
    frame.clear();
    for (const auto& rg : groups_) {
      const Attributes* attrs = rg.resource ? &rg.resource->attributes() : nullptr;
      const std::size_t attrs_size = attrs ? AttrsSize(field::kResourceAttributes, *attrs) : 0;
      const std::size_t resource = attrs ? LenSize(field::kResource, attrs_size) : 0;
      std::size_t size = resource;
      for (const auto& sg : rg.scopes) size += LenSize(field::kScopeSpans, ScopeSpansSize(sg));
      Append(frame, HeadSize(field::kResourceSpans, size) + resource, [&](char* p) {
        p = PutLen(p, field::kResourceSpans, size);
        if (attrs == nullptr) return p;
        p = PutLen(p, field::kResource, attrs_size);
        return PutAttrs(p, field::kResourceAttributes, *attrs);
      });
      for (const auto& sg : rg.scopes) {
        const std::size_t scope = ScopeSize(*sg.scope);
        const std::size_t spans = ScopeSpansSize(sg);
        Append(frame, HeadSize(field::kScopeSpans, spans) + LenSize(field::kScope, scope),
               [&](char* p) {
                 p = PutLen(PutLen(p, field::kScopeSpans, spans), field::kScope, scope);
                 return PutScope(p, *sg.scope);
               });
        for (std::size_t i : sg.runs) run(frame.size(), i);
      }
    }
  }

 private:
  struct ScopeGroup {
    const InstrumentationScope* scope;
    std::vector<std::size_t> runs;
    std::size_t runs_size = 0;  // of its runs' bytes
  };
  struct ResourceGroup {
    const Resource* resource;
    std::vector<ScopeGroup> scopes;
  };

  // The ScopeSpans message of sg: its scope and its runs' spans.
  static std::size_t ScopeSpansSize(const ScopeGroup& sg) {
    return LenSize(field::kScope, ScopeSize(*sg.scope)) + sg.runs_size;
  }

  std::vector<ResourceGroup> groups_;
};

}  // namespace

void AppendSpan(const SpanData& span, std::string& out) {
  const std::size_t at = out.size();
  // A span's fields are written before their length is known, after two bytes left for it (as
  // a span of 128 bytes to 16 KiB takes), and moved when it takes more or fewer: working out
  // the size of every attribute first cost more than the rare move.
  const std::size_t room = HeadSize(field::kSpans, 0) + 10 + SpanBound(span);
  // The library may offer more room than asked for; the size is the one written.
  out.resize_and_overwrite(at + room, [&](char* base, std::size_t) {
    char* p = PutTag(base + at, field::kSpans, kLen);
    char* fields = p + 2;
    const auto n = static_cast<std::size_t>(PutSpan(fields, span) - fields);
    const std::size_t len = VarintSize(n);
    if (len != 2) std::memmove(p + len, fields, n);
    const std::size_t size = static_cast<std::size_t>(PutVarint(p, n) + n - base);
    // A bound that falls short of its writer is a bug here that wrote past the room.
    if (size > at + room) std::abort();
    return size;
  });
}

void FrameTraces(const EncodedSpans& spans, std::string& frame,
                 std::vector<std::string_view>& pieces) {
  pieces.clear();
  Framing f;
  std::size_t start = 0;
  for (std::size_t i = 0; i < spans.runs.size(); ++i) {
    const auto& run = spans.runs[i];
    f.Add(run.resource.get(), run.scope.get(), i, run.end - start);
    start = run.end;
  }
  // Where the framing goes between the runs: offsets into frame, taken as pieces once frame
  // is complete (it may move while it grows).
  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // (framing up to, run)
  f.Encode(frame, [&](std::size_t at, std::size_t i) { cuts.emplace_back(at, i); });
  std::size_t cut = 0;
  for (auto [at, i] : cuts) {
    if (at != cut) pieces.push_back(std::string_view(frame).substr(cut, at - cut));
    cut = at;
    std::size_t from = i == 0 ? 0 : spans.runs[i - 1].end;
    pieces.push_back(std::string_view(spans.bytes).substr(from, spans.runs[i].end - from));
  }
  if (frame.size() != cut) pieces.push_back(std::string_view(frame).substr(cut));
}

void EncodeTraces(const EncodedSpans& spans, std::string& buf) {
  std::string frame;
  std::vector<std::string_view> pieces;
  FrameTraces(spans, frame, pieces);
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  buf.clear();
  buf.reserve(total);
  for (auto p : pieces) buf += p;
}

void EncodeTraces(const std::vector<SpanData>& spans, std::string& buf) {
  EncodedSpans encoded;
  // Room for the spans' bytes at once (their records take more than their bytes).
  std::size_t room = 0;
  for (const auto& s : spans) room += SpanBytes(s);
  encoded.bytes.reserve(room);
  for (const auto& s : spans) {
    AppendSpan(s, encoded.bytes);
    encoded.Appended(s);
  }
  EncodeTraces(encoded, buf);
}

std::string EncodeTraces(const std::vector<SpanData>& spans) {
  std::string buf;
  EncodeTraces(spans, buf);
  return buf;
}

}  // namespace platform::otel

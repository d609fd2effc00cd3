// The ExportTraceServiceRequest of proto/otlp_trace.proto, written straight from the spans in
// the protobuf wire format: sizes first, then the bytes into one buffer of the exact length (a
// span appended on its own is written into room for its largest size, and its length and those
// of its attributes are filled in after them).
// Building the generated message objects first cost more than everything else an export does
// (a copy of every string, an object per attribute); the generated classes of the same .proto
// read these bytes back in the tests. Fields at their proto3 default are left out, as the
// generated code does.
#include <bit>
#include <cstdlib>
#include <cstring>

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
constexpr std::size_t TagSize(int f) { return VarintSize(static_cast<std::uint64_t>(f) << 3); }
// A length-delimited field holding n bytes.
constexpr std::size_t LenSize(int f, std::size_t n) { return TagSize(f) + VarintSize(n) + n; }

std::size_t ValueSize(const AttrValue& v) {
  switch (v.index()) {
    case 0:
      return LenSize(field::kString, std::get<std::string>(v).size());
    case 1:
      return TagSize(field::kInt) +
             VarintSize(static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
    case 2:
      return TagSize(field::kBool) + 1;
    default:
      return TagSize(field::kDouble) + 8;
  }
}

std::size_t KeyValueSize(const Attribute& a) {
  std::size_t n = LenSize(field::kValue, ValueSize(a.value));
  if (!a.key.empty()) n += LenSize(field::kKey, a.key.size());
  return n;
}

std::size_t AttributesSize(int f, const Attributes& attrs) {
  std::size_t n = 0;
  for (const auto& a : attrs) n += LenSize(f, KeyValueSize(a));
  return n;
}

std::size_t EventSize(const SpanEvent& e) {
  std::size_t n = AttributesSize(field::kEventAttributes, e.attributes);
  if (e.time_unix_nano != 0) n += TagSize(field::kEventTime) + 8;
  if (!e.name.empty()) n += LenSize(field::kEventName, e.name.size());
  return n;
}

std::size_t StatusSize(const SpanData& s) {
  std::size_t n = 0;
  if (!s.status_description.empty()) n += LenSize(field::kStatusMessage, s.status_description.size());
  n += TagSize(field::kStatusCode) + VarintSize(static_cast<std::uint64_t>(s.status));
  return n;
}

std::size_t SpanSize(const SpanData& s) {
  std::size_t n = LenSize(field::kTraceId, s.context.trace_id.size()) +
                  LenSize(field::kSpanId, s.context.span_id.size());
  if (!s.context.trace_state.empty()) n += LenSize(field::kTraceState, s.context.trace_state.size());
  if (s.parent_span_id != SpanId{}) n += LenSize(field::kParentSpanId, s.parent_span_id.size());
  if (!s.name.empty()) n += LenSize(field::kName, s.name.size());
  if (s.kind != SpanKind{}) n += TagSize(field::kKind) + VarintSize(static_cast<std::uint64_t>(s.kind));
  if (s.start_unix_nano != 0) n += TagSize(field::kStart) + 8;
  if (s.end_unix_nano != 0) n += TagSize(field::kEnd) + 8;
  n += AttributesSize(field::kAttributes, s.attributes);
  for (const auto& e : s.events) n += LenSize(field::kEvents, EventSize(e));
  if (s.status != StatusCode::kUnset) n += LenSize(field::kStatus, StatusSize(s));
  if (s.context.flags != 0) n += TagSize(field::kFlags) + 4;
  return n;
}

// At least the room Out::SpanUnmeasured takes to write s (the Span field, and a byte more while
// its length is not yet filled in), found without measuring each field: a KeyValue's tags and
// lengths take at most 44 bytes besides its texts.
std::size_t SpanBound(const SpanData& s) {
  std::size_t n = 160 + s.context.trace_state.size() + s.name.size() + s.status_description.size();
  for (const auto& a : s.attributes) {
    n += 48 + a.key.size();
    if (const auto* text = std::get_if<std::string>(&a.value)) n += text->size();
  }
  for (const auto& e : s.events) n += LenSize(field::kEvents, EventSize(e));
  return n;
}

std::size_t ScopeSize(const InstrumentationScope& sc) {
  std::size_t n = 0;
  if (!sc.name.empty()) n += LenSize(field::kScopeName, sc.name.size());
  if (!sc.version.empty()) n += LenSize(field::kScopeVersion, sc.version.size());
  return n;
}

// Writes into a buffer sized exactly beforehand.
class Out {
 public:
  explicit Out(char* p) : p_(p) {}
  char* end() const { return p_; }

  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  void Tag(int f, WireType t) { Varint((static_cast<std::uint64_t>(f) << 3) | t); }
  void Len(int f, std::size_t n) {
    const std::uint64_t tag = (static_cast<std::uint64_t>(f) << 3) | kLen;
    if (tag < 0x80 && n < 0x80) {
      // A one-byte tag and a one-byte length, as nearly every field here has: one store.
      Little(static_cast<std::uint16_t>(tag | (n << 8)));
      return;
    }
    Varint(tag);
    Varint(n);
  }
  void Bytes(int f, std::string_view b) {
    Len(f, b.size());
    Raw(b);
  }
  void Fixed64(int f, std::uint64_t v) {
    Tag(f, kFixed64);
    Little(v);
  }
  void Fixed32(int f, std::uint32_t v) {
    Tag(f, kFixed32);
    Little(v);
  }
  void Double(int f, double d) { Fixed64(f, std::bit_cast<std::uint64_t>(d)); }
  void Raw(std::string_view b) {
    if (b.size() <= 16 && b.size() >= 8) {
      // Two overlapping words: most keys and values are this short, and a call costs more.
      Overlapping<8>(b);
    } else if (b.size() <= 32 && b.size() >= 16) {
      Overlapping<16>(b);
    } else if (!b.empty()) {
      std::memcpy(p_, b.data(), b.size());
    }
    p_ += b.size();
  }
  // b, of N to 2N bytes, as its first and its last N bytes.
  template <std::size_t N>
  void Overlapping(std::string_view b) {
    char head[N], tail[N];
    std::memcpy(head, b.data(), N);
    std::memcpy(tail, b.data() + b.size() - N, N);
    std::memcpy(p_, head, N);
    std::memcpy(p_ + b.size() - N, tail, N);
  }
  // v's bytes, least significant first.
  template <typename T>
  void Little(T v) {
    if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
    std::memcpy(p_, &v, sizeof v);
    p_ += sizeof v;
  }

  // A KeyValue's value field: its tag and length (ValueSize's), then the AnyValue, on one look
  // at the kind.
  void KeyedValue(const AttrValue& v) {
    switch (v.index()) {
      case 0: {
        const auto& text = std::get<std::string>(v);
        Len(field::kValue, LenSize(field::kString, text.size()));
        Bytes(field::kString, text);
        break;
      }
      case 1: {
        const auto n = static_cast<std::uint64_t>(std::get<std::int64_t>(v));
        Len(field::kValue, TagSize(field::kInt) + VarintSize(n));
        Tag(field::kInt, kVarint);
        Varint(n);
        break;
      }
      case 2:
        Len(field::kValue, TagSize(field::kBool) + 1);
        Tag(field::kBool, kVarint);
        Varint(std::get<bool>(v) ? 1 : 0);
        break;
      default:
        Len(field::kValue, TagSize(field::kDouble) + 8);
        Double(field::kDouble, std::get<double>(v));
        break;
    }
  }

  // Each KeyValue is written after one byte left for its length, which is filled in after it
  // (nearly always one byte: the KeyValue is moved up only when it is longer), rather than
  // measured first.
  void Attrs(int f, const Attributes& attrs) {
    static_assert(field::kAttributes < 16 && field::kEventAttributes < 16 &&
                  field::kResourceAttributes < 16);  // one-byte tags
    for (const auto& a : attrs) {
      *p_++ = static_cast<char>((f << 3) | kLen);
      char* len = p_++;
      if (!a.key.empty()) Bytes(field::kKey, a.key.view());
      KeyedValue(a.value);
      Patch(len, 1);
    }
  }

  // A Span field of the given size.
  void Span(const SpanData& s, std::size_t size) {
    // Through a cursor of its own, wholly inlined: the compiler keeps it in a register, where
    // this->p_ would be stored and loaded again around every byte (a char write may alias it).
    Out o(p_);
    o.Len(field::kSpans, size);
    o.SpanFields(s);
    p_ = o.p_;
  }
  // A Span field, its length filled in after it: two bytes are left for it, as a span of
  // 128 bytes to 16 KiB takes. Needs room for SpanBound(s).
  void SpanUnmeasured(const SpanData& s) {
    static_assert(field::kSpans < 16);
    Out o(p_);
    *o.p_++ = static_cast<char>((field::kSpans << 3) | kLen);
    char* len = o.p_;
    o.p_ += 2;
    o.SpanFields(s);
    o.Patch(len, 2);
    p_ = o.p_;
  }

 private:
  // Fills in the length of what was written after the `left` bytes at len, the message now
  // ending at p_: its varint, the message moved to follow it when it takes more or fewer bytes.
  void Patch(char* len, std::size_t left) {
    const auto n = static_cast<std::size_t>(p_ - (len + left));
    if (left == 1 && n < 0x80) {
      *len = static_cast<char>(n);
      return;
    }
    if (left == 2 && n >= 0x80 && n < 0x4000) {
      len[0] = static_cast<char>(n | 0x80);
      len[1] = static_cast<char>(n >> 7);
      return;
    }
    const std::size_t need = VarintSize(n);
    std::memmove(len + need, len + left, n);
    p_ = len;
    Varint(n);
    p_ += n;
  }

  [[gnu::always_inline]] void SpanFields(const SpanData& s) {
    Bytes(field::kTraceId, IdBytes(s.context.trace_id));
    Bytes(field::kSpanId, IdBytes(s.context.span_id));
    if (!s.context.trace_state.empty()) Bytes(field::kTraceState, s.context.trace_state);
    if (s.parent_span_id != SpanId{}) Bytes(field::kParentSpanId, IdBytes(s.parent_span_id));
    if (!s.name.empty()) Bytes(field::kName, s.name);
    if (s.kind != SpanKind{}) {
      Tag(field::kKind, kVarint);
      Varint(static_cast<std::uint64_t>(s.kind));
    }
    if (s.start_unix_nano != 0) Fixed64(field::kStart, static_cast<std::uint64_t>(s.start_unix_nano));
    if (s.end_unix_nano != 0) Fixed64(field::kEnd, static_cast<std::uint64_t>(s.end_unix_nano));
    Attrs(field::kAttributes, s.attributes);
    for (const auto& e : s.events) {
      Len(field::kEvents, EventSize(e));
      if (e.time_unix_nano != 0) Fixed64(field::kEventTime, static_cast<std::uint64_t>(e.time_unix_nano));
      if (!e.name.empty()) Bytes(field::kEventName, e.name);
      Attrs(field::kEventAttributes, e.attributes);
    }
    if (s.status != StatusCode::kUnset) {
      Len(field::kStatus, StatusSize(s));
      if (!s.status_description.empty()) Bytes(field::kStatusMessage, s.status_description);
      Tag(field::kStatusCode, kVarint);
      Varint(static_cast<std::uint64_t>(s.status));
    }
    if (s.context.flags != 0) Fixed32(field::kFlags, s.context.flags);  // the W3C trace flags
  }

  template <std::size_t N>
  static std::string_view IdBytes(const std::array<std::uint8_t, N>& id) {
    return {reinterpret_cast<const char*>(id.data()), N};
  }

  char* p_;
};

}  // namespace

std::string EncodeTraces(const std::vector<SpanData>& spans) {
  std::string buf;
  EncodeTraces(spans, buf);
  return buf;
}

namespace {

// The request's framing around spans grouped by resource, then by scope, in order of first
// appearance; a batch holds a handful of each, so short lists serve. Each span (or run of
// already encoded spans) is an item that the caller sizes and writes.
class Framing {
 public:
  // Adds item i, of the given resource and scope, whose encoded Span fields take size bytes.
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
    sg->items.push_back(i);
    sg->size += size;
    sg->items_size += size;
  }

  // Writes the request into buf (its content replaced), calling write(out, i) for each item.
  // With items_apart, the items take no room in buf: write(out, i) marks where each goes.
  template <typename Write>
  void Encode(std::string& buf, Write&& write, bool items_apart = false) {
    std::size_t total = 0;
    for (auto& rg : groups_) {
      if (rg.resource) {
        rg.size += LenSize(field::kResource,
                           AttributesSize(field::kResourceAttributes, rg.resource->attributes()));
      }
      for (auto& sg : rg.scopes) {
        sg.size += LenSize(field::kScope, ScopeSize(*sg.scope));
        rg.size += LenSize(field::kScopeSpans, sg.size);
      }
      total += LenSize(field::kResourceSpans, rg.size);
    }
    if (items_apart) {
      for (const auto& rg : groups_) {
        for (const auto& sg : rg.scopes) total -= sg.items_size;
      }
    }
    // Every byte is written below. The length is returned as asked for: the library may offer
    // more room than that.
    buf.resize_and_overwrite(total, [total](char*, std::size_t) { return total; });
    Out out(buf.data());
    for (const auto& rg : groups_) {
      out.Len(field::kResourceSpans, rg.size);
      if (rg.resource) {
        const Attributes& attrs = rg.resource->attributes();
        out.Len(field::kResource, AttributesSize(field::kResourceAttributes, attrs));
        out.Attrs(field::kResourceAttributes, attrs);
      }
      for (const auto& sg : rg.scopes) {
        out.Len(field::kScopeSpans, sg.size);
        out.Len(field::kScope, ScopeSize(*sg.scope));
        if (!sg.scope->name.empty()) out.Bytes(field::kScopeName, sg.scope->name);
        if (!sg.scope->version.empty()) out.Bytes(field::kScopeVersion, sg.scope->version);
        for (std::size_t i : sg.items) write(out, i);
      }
    }
    // The sizes above and the writing here follow the same fields; a difference is a bug.
    if (out.end() != buf.data() + buf.size()) std::abort();
  }

 private:
  struct ScopeGroup {
    const InstrumentationScope* scope;
    std::vector<std::size_t> items;
    std::size_t size = 0;  // of the ScopeSpans message
    std::size_t items_size = 0;  // of its items
  };
  struct ResourceGroup {
    const Resource* resource;
    std::vector<ScopeGroup> scopes;
    std::size_t size = 0;  // of the ResourceSpans message
  };
  std::vector<ResourceGroup> groups_;
};

}  // namespace

void EncodeTraces(const std::vector<SpanData>& spans, std::string& buf) {
  Framing f;
  std::vector<std::size_t> sizes(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const SpanData& s = spans[i];
    sizes[i] = SpanSize(s);
    f.Add(s.resource.get(), s.scope.get(), i, LenSize(field::kSpans, sizes[i]));
  }
  f.Encode(buf, [&](Out& out, std::size_t i) { out.Span(spans[i], sizes[i]); });
}

void AppendSpan(const SpanData& span, std::string& out) {
  std::size_t at = out.size();
  out.resize_and_overwrite(at + SpanBound(span), [&](char* p, std::size_t) {
    Out o(p + at);
    o.SpanUnmeasured(span);
    return static_cast<std::size_t>(o.end() - p);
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
  // The framing written since the last piece, from offset cut up to offset to.
  std::size_t cut = 0;
  auto framing = [&](std::size_t to) {
    if (to != cut) pieces.push_back(std::string_view(frame).substr(cut, to - cut));
    cut = to;
  };
  f.Encode(
      frame,
      [&](Out& out, std::size_t i) {
        framing(static_cast<std::size_t>(out.end() - frame.data()));
        std::size_t from = i == 0 ? 0 : spans.runs[i - 1].end;
        pieces.push_back(std::string_view(spans.bytes).substr(from, spans.runs[i].end - from));
      },
      /*items_apart=*/true);
  framing(frame.size());
}

void EncodeTraces(const EncodedSpans& spans, std::string& buf) {
  std::string frame;
  std::vector<std::string_view> pieces;
  FrameTraces(spans, frame, pieces);
  buf.clear();
  for (auto p : pieces) buf += p;
}

}  // namespace platform::otel

// The ExportTraceServiceRequest of proto/otlp_trace.proto, written straight from the spans in
// the protobuf wire format by one writer, which both decides every byte and makes room for it
// as it writes: a message's length is filled in after its fields (room for it is left before
// them, and the fields are moved when the length takes more), so no size is worked out apart
// from the bytes and nothing can be written past the buffer. Each span is written on its own;
// a request is the framing by resource and scope around the spans' bytes.
// Building the generated message objects first cost more than everything else an export does
// (a copy of every string, an object per attribute); the generated classes of the same .proto
// read these bytes back in the tests. Fields at their proto3 default are left out, as the
// generated code does.
#include <algorithm>
#include <bit>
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

// Appends protobuf fields to a string. Every write first makes room for itself (the string
// grows as needed), and the string is cut to what was written when the writer is done.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), at_(out.size()) {}
  ~Writer() { out_.resize(at_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Bytes written into the string so far, from its start.
  std::size_t size() const { return at_; }

  void Varint(std::uint64_t v) {
    char* p = Room(10);
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    at_ = static_cast<std::size_t>(p - out_.data());
  }
  void Tag(int f, WireType t) { Varint((static_cast<std::uint64_t>(f) << 3) | t); }
  // The tag and length of a length-delimited field of n bytes (which the caller writes next).
  void Len(int f, std::size_t n) {
    Tag(f, kLen);
    Varint(n);
  }
  void Bytes(int f, std::string_view b) {
    Len(f, b.size());
    Raw(b);
  }
  void Raw(std::string_view b) {
    if (b.empty()) return;
    std::memcpy(Room(b.size()), b.data(), b.size());
    at_ += b.size();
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

  // A message field whose fields body() writes. Its length goes before them, in the `left`
  // bytes kept for it (as many as a message of its usual size takes); when the length takes
  // more or fewer, the fields are moved to follow it.
  template <typename Body>
  void Message(int f, Body&& body, std::size_t left = 1) {
    Tag(f, kLen);
    Room(left);
    const std::size_t len_at = at_;
    at_ += left;
    body();
    const std::size_t n = at_ - (len_at + left);
    const std::size_t need = VarintSize(n);
    if (need != left) {
      Room(need);  // (only when it grows; a shrinking move stays within what was written)
      char* base = out_.data();
      std::memmove(base + len_at + need, base + len_at + left, n);
    }
    at_ = len_at;
    Varint(n);
    at_ += n;
  }

 private:
  // Room for n bytes at the end of what was written; where they go.
  char* Room(std::size_t n) {
    if (out_.size() - at_ < n) Grow(n);
    return out_.data() + at_;
  }
  [[gnu::noinline]] void Grow(std::size_t n) {
    // The room the string has first, then twice as much: appends to a string cut to size by
    // an earlier writer reuse its room.
    const std::size_t room = out_.capacity();
    const std::size_t want = at_ + n <= room ? room : std::max(at_ + n, 2 * room + 256);
    // The bytes past at_ are written before they are read (and cut off at the end).
    out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
  }
  // v's bytes, least significant first.
  template <typename T>
  void Little(T v) {
    if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
    std::memcpy(Room(sizeof v), &v, sizeof v);
    at_ += sizeof v;
  }

  std::string& out_;
  std::size_t at_;  // where the next byte goes
};

void Value(Writer& w, const AttrValue& v) {
  switch (v.index()) {
    case 0:
      w.Bytes(field::kString, std::get<std::string>(v));
      break;
    case 1:
      w.Tag(field::kInt, kVarint);
      w.Varint(static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
      break;
    case 2:
      w.Tag(field::kBool, kVarint);
      w.Varint(std::get<bool>(v) ? 1 : 0);
      break;
    default:
      w.Double(field::kDouble, std::get<double>(v));
      break;
  }
}

void Attrs(Writer& w, int f, const Attributes& attrs) {
  for (const auto& a : attrs) {
    w.Message(f, [&] {
      if (!a.key.empty()) w.Bytes(field::kKey, a.key.view());
      w.Message(field::kValue, [&] { Value(w, a.value); });
    });
  }
}

template <std::size_t N>
std::string_view IdBytes(const std::array<std::uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

void SpanFields(Writer& w, const SpanData& s) {
  w.Bytes(field::kTraceId, IdBytes(s.context.trace_id));
  w.Bytes(field::kSpanId, IdBytes(s.context.span_id));
  if (!s.context.trace_state.empty()) w.Bytes(field::kTraceState, s.context.trace_state);
  if (s.parent_span_id != SpanId{}) w.Bytes(field::kParentSpanId, IdBytes(s.parent_span_id));
  if (!s.name.empty()) w.Bytes(field::kName, s.name);
  if (s.kind != SpanKind{}) {
    w.Tag(field::kKind, kVarint);
    w.Varint(static_cast<std::uint64_t>(s.kind));
  }
  if (s.start_unix_nano != 0)
    w.Fixed64(field::kStart, static_cast<std::uint64_t>(s.start_unix_nano));
  if (s.end_unix_nano != 0) w.Fixed64(field::kEnd, static_cast<std::uint64_t>(s.end_unix_nano));
  Attrs(w, field::kAttributes, s.attributes);
  for (const auto& e : s.events) {
    w.Message(field::kEvents, [&] {
      if (e.time_unix_nano != 0)
        w.Fixed64(field::kEventTime, static_cast<std::uint64_t>(e.time_unix_nano));
      if (!e.name.empty()) w.Bytes(field::kEventName, e.name);
      Attrs(w, field::kEventAttributes, e.attributes);
    });
  }
  if (s.status != StatusCode::kUnset) {
    w.Message(field::kStatus, [&] {
      if (!s.status_description.empty()) w.Bytes(field::kStatusMessage, s.status_description);
      w.Tag(field::kStatusCode, kVarint);
      w.Varint(static_cast<std::uint64_t>(s.status));
    });
  }
  if (s.context.flags != 0) w.Fixed32(field::kFlags, s.context.flags);  // the W3C trace flags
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
    // The resource and scope fields first, each written on its own: the lengths around them
    // are those of what was written.
    std::string heads;
    {
      Writer w(heads);
      for (auto& rg : groups_) {
        std::size_t from = w.size();
        if (rg.resource) {
          w.Message(field::kResource,
                    [&] { Attrs(w, field::kResourceAttributes, rg.resource->attributes()); });
        }
        rg.head = {from, w.size() - from};
        for (auto& sg : rg.scopes) {
          from = w.size();
          w.Message(field::kScope, [&] {
            if (!sg.scope->name.empty()) w.Bytes(field::kScopeName, sg.scope->name);
            if (!sg.scope->version.empty()) w.Bytes(field::kScopeVersion, sg.scope->version);
          });
          sg.head = {from, w.size() - from};
        }
      }
    }
    frame.clear();
    Writer w(frame);
    auto head = [&](std::pair<std::size_t, std::size_t> at) {
      w.Raw(std::string_view(heads).substr(at.first, at.second));
    };
    for (const auto& rg : groups_) {
      std::size_t size = rg.head.second;
      for (const auto& sg : rg.scopes) size += Framed(sg.head.second + sg.runs_size);
      w.Len(field::kResourceSpans, size);
      head(rg.head);
      for (const auto& sg : rg.scopes) {
        w.Len(field::kScopeSpans, sg.head.second + sg.runs_size);
        head(sg.head);
        for (std::size_t i : sg.runs) run(w.size(), i);
      }
    }
  }

 private:
  // A length-delimited field of n bytes, with its one-byte tag (both framing fields have one).
  static std::size_t Framed(std::size_t n) { return 1 + VarintSize(n) + n; }
  static_assert(field::kScopeSpans < 16);

  struct ScopeGroup {
    const InstrumentationScope* scope;
    std::vector<std::size_t> runs;
    std::size_t runs_size = 0;                 // of its runs' bytes
    std::pair<std::size_t, std::size_t> head;  // its scope field, in heads
  };
  struct ResourceGroup {
    const Resource* resource;
    std::vector<ScopeGroup> scopes;
    std::pair<std::size_t, std::size_t> head;  // its resource field, in heads
  };
  std::vector<ResourceGroup> groups_;
};

}  // namespace

void AppendSpan(const SpanData& span, std::string& out) {
  Writer w(out);
  // Two bytes for the length, as a span of 128 bytes to 16 KiB takes.
  w.Message(
      field::kSpans, [&] { SpanFields(w, span); }, 2);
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

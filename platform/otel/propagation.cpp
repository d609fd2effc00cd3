/*
 * Carries a span context across process boundaries in the W3C traceparent and tracestate headers.
 * Extract parses traceparent first and reads tracestate only when that gave a valid context;
 * Inject writes the same two headers back. The two headers fail differently: a bad traceparent
 * leaves the caller's context unchanged, while a bad tracestate is dropped as a whole and the
 * trace still continues. Parsing works on string views into the caller's text, and only the
 * combined tracestate is copied into a new string.
 */
#include <vector>

#include "platform/otel/sdk.hpp"
#include "platform/text/text.hpp"

namespace platform::otel {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in traceparent
}

// Needs exactly two digits for each output byte; "4f" becomes 4 * 16 + 15 = 79. On a bad digit the
// bytes before it are already written, so callers must discard out when this returns false.
template <std::size_t N>
bool ParseHex(std::string_view s, std::array<std::uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

// key = simple-key / tenant-id "@" system-id
bool ValidKey(std::string_view key) {
  auto at = key.find('@');
  auto part_ok = [](std::string_view p, std::size_t max, bool first_alpha_only) {
    if (p.empty() || p.size() > max) return false;
    char f = p[0];
    if (first_alpha_only ? !(f >= 'a' && f <= 'z')
                         : !((f >= 'a' && f <= 'z') || (f >= '0' && f <= '9')))
      return false;
    for (char c : p) {
      if (!KeyChar(c)) return false;
    }
    return true;
  };
  if (at == std::string_view::npos) return part_ok(key, 256, true);
  return part_ok(key.substr(0, at), 241, false) && part_ok(key.substr(at + 1), 14, true);
}

bool ValidValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    // Non-ASCII bytes are rejected whether char is signed or not: they are either negative, and so
    // below 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

SpanContext ParseTraceParent(std::string_view v) {
  SpanContext sc;
  v = text::TrimBlanks(v);
  // version "-" trace-id "-" parent-id "-" flags; a later version may append "-" fields.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return {};
  // The fixed layout takes 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at
  // 2, 35 and 52. The size test comes first so that those indexes exist.
  std::array<std::uint8_t, 1> version{}, flags{};
  // Version ff is forbidden by the standard. Version 00 must be exactly 55 long, while a later
  // version may be longer if a dash separates the extra part, which is then ignored.
  if (!ParseHex(v.substr(0, 2), version) || version[0] == 0xff) return {};
  if (version[0] == 0 && v.size() != 55) return {};
  if (v.size() > 55 && v[55] != '-') return {};
  if (!ParseHex(v.substr(3, 32), sc.trace_id) || !ParseHex(v.substr(36, 16), sc.span_id) ||
      !ParseHex(v.substr(53, 2), flags))
    return {};
  if (!sc.IsValid()) return {};
  // Only the sampled bit is kept, so flags 03 are stored as 1 and unknown bits are not passed on.
  sc.flags = flags[0] & 1;
  sc.remote = true;
  return sc;
}

namespace {

// One list member of a tracestate: its key and the whole "key=value" text.
struct TraceStateMember {
  std::string_view key;
  std::string_view text;
};

// The members of the lines taken as one list (lines joined by ","), empty members skipped;
// false when a member is malformed, a key repeats or there are more than kMaxTraceStateMembers.
bool TraceStateMembers(const std::vector<std::string_view>& lines,
                       std::vector<TraceStateMember>& out) {
  for (std::string_view value : lines) {
    while (true) {
      auto comma = value.find(',');
      // With no comma left, substr(0, npos) takes the rest of the line. "a=1, ,b=2" yields a=1 and
      // b=2.
      std::string_view m = text::TrimBlanks(value.substr(0, comma));
      if (!m.empty()) {
        // Splits at the first "=". A further one lands in the value, where ValidValue rejects it.
        auto eq = m.find('=');
        if (eq == std::string_view::npos || !ValidKey(m.substr(0, eq)) ||
            !ValidValue(m.substr(eq + 1)))
          return false;
        std::string_view key = m.substr(0, eq);
        for (const auto& seen : out) {
          if (seen.key == key) return false;
        }
        // Tested before the push, so a list of exactly the maximum is accepted and the next member
        // fails it.
        if (out.size() == kMaxTraceStateMembers) return false;
        out.push_back({key, m});
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return true;
}

// Counts one comma between neighbours: "a=1" and "b=2" need 3 + 3 + 1 = 7. The empty case is
// separate because size() - 1 would wrap around.
std::size_t JoinedSize(const std::vector<TraceStateMember>& ms) {
  std::size_t n = ms.empty() ? 0 : ms.size() - 1;
  for (const auto& m : ms) n += m.text.size();
  return n;
}

}  // namespace

bool ValidTraceState(std::string_view value) {
  std::vector<TraceStateMember> members;
  return TraceStateMembers({value}, members);
}

// Members are dropped whole, never cut, so the result stays a well-formed list. The trimming loop
// ends at the latest when no member is left, since the joined size is then 0.
std::string CombineTraceState(const std::vector<std::string_view>& lines) {
  std::vector<TraceStateMember> members;
  if (!TraceStateMembers(lines, members)) return {};
  // Over the length kept: members longer than kLongTraceStateMember go first, then members from
  // the end, until the rest fits.
  if (JoinedSize(members) > kMaxTraceStateLength) {
    std::erase_if(members, [](const auto& m) { return m.text.size() > kLongTraceStateMember; });
    while (JoinedSize(members) > kMaxTraceStateLength) members.pop_back();
  }
  std::string out;
  out.reserve(JoinedSize(members));
  for (const auto& m : members) {
    if (!out.empty()) out += ',';
    out += m.text;
  }
  return out;
}

void TraceContextPropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  // Relies on SpanFromContext returning a non-null span even when the context carries none; such a
  // span is recognised by its invalid context, and the carrier is left untouched.
  SpanContext sc = SpanFromContext(ctx)->GetContext();
  if (!sc.IsValid()) return;
  std::string tp =
      "00-" + Hex(sc.trace_id) + "-" + Hex(sc.span_id) + (sc.IsSampled() ? "-01" : "-00");
  carrier.Set("traceparent", tp);
  if (!sc.trace_state.empty()) carrier.Set("tracestate", sc.trace_state);
}

Context TraceContextPropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  SpanContext sc = ParseTraceParent(carrier.Get("traceparent"));
  if (!sc.IsValid()) return ctx;
  sc.trace_state = CombineTraceState(carrier.Values("tracestate"));
  return ContextWithRemoteSpanContext(ctx, std::move(sc));
}

}  // namespace platform::otel

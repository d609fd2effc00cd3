#include <algorithm>
#include <string>

#include "pkg/lg/keys.hpp"
#include "pkg/lg/lg.hpp"

namespace kelvane::lg {

namespace otel = platform::otel;

namespace {

bool identByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// At sig[i] begins the keyword "operator" as a name of its own (not part of a longer one).
bool operatorAt(std::string_view sig, std::size_t i) {
  constexpr std::string_view kOperator = "operator";
  if (sig.substr(i, kOperator.size()) != kOperator) return false;
  if (i > 0 && identByte(sig[i - 1])) return false;
  return i + kOperator.size() >= sig.size() || !identByte(sig[i + kOperator.size()]);
}

}  // namespace

std::string QualifiedName(std::string_view sig) {
  // Drop a template-argument note such as " [with T = int]".
  if (!sig.empty() && sig.back() == ']') {
    if (auto at = sig.rfind(" [with "); at != std::string_view::npos) sig = sig.substr(0, at);
  }
  // Copy the signature without its parameter lists (and the qualifiers that follow one, such
  // as "const" or "&&", up to the next scope), noting where the name begins: after the last
  // blank outside angle brackets, which ends the return type.
  std::string kept;
  std::size_t start = 0;
  int angle = 0;
  for (std::size_t i = 0; i < sig.size();) {
    if (angle == 0 && operatorAt(sig, i)) {
      // An operator's symbols would read as brackets: copy them whole, up to its parameters.
      // "operator()" names the call operator; its parameter list follows.
      std::size_t end = sig.compare(i, 10, "operator()") == 0 ? i + 10 : sig.find('(', i);
      if (end == std::string_view::npos) end = sig.size();
      kept.append(sig.substr(i, end - i));
      i = end;
      continue;
    }
    const char c = sig[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (angle == 0 && c == '(') {
      for (int depth = 0; i < sig.size(); ++i) {
        if (sig[i] == '(') ++depth;
        if (sig[i] == ')' && --depth == 0) break;
      }
      ++i;
      while (i < sig.size() && sig.compare(i, 2, "::") != 0) ++i;
      continue;
    }
    if (angle == 0 && c == ' ') start = kept.size() + 1;
    kept.push_back(c);
    ++i;
  }
  return kept.substr(std::min(start, kept.size()));
}

std::pair<std::string, otel::Attributes> attrs(const std::source_location& loc, std::uintptr_t pc) {
  std::string name = QualifiedName(loc.function_name());
  otel::Attributes list;
  list.reserve(4);
  list.push_back({"pc", std::to_string(pc)});
  list.push_back({"file", std::string(loc.file_name())});
  list.push_back({"line", static_cast<std::int64_t>(loc.line())});
  return {std::move(name), std::move(list)};
}

std::pair<platform::Context, ScopedSpan> Span(const platform::Context& ctx,
                                              const otel::SpanStartOptions& opts,
                                              std::source_location loc) {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  auto [name, list] = attrs(loc, pc);
  list.push_back({"name", name});
  auto [derived, span] = Tracer(ctx)->Start(ctx, name, opts);
  span->SetAttributes(std::move(list));
  return {std::move(derived), ScopedSpan(std::move(span))};
}

std::shared_ptr<otel::Tracer> Tracer(const platform::Context& ctx) {
  if (auto t = fromContext<std::shared_ptr<otel::Tracer>>(ctx, tracerKey)) return t;
  return otel::GetTracerProvider()->GetTracer("");
}

std::shared_ptr<otel::Meter> Meter(const platform::Context& ctx) {
  if (auto m = fromContext<std::shared_ptr<otel::Meter>>(ctx, meterKey)) return m;
  return otel::GetMeterProvider()->GetMeter("");
}

}  // namespace kelvane::lg

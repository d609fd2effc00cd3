#include <string>

#include "pkg/lg/keys.hpp"
#include "pkg/lg/lg.hpp"

namespace kelvane::lg {

namespace otel = platform::otel;

std::string QualifiedName(std::string_view sig) {
  // Drop a template-argument note such as " [with T = int]".
  if (!sig.empty() && sig.back() == ']') {
    if (auto at = sig.rfind(" [with "); at != std::string_view::npos) sig = sig.substr(0, at);
  }
  // Drop parameter lists (everything in parentheses outside angle brackets), keep the rest.
  std::string kept;
  int angle = 0, paren = 0;
  for (char c : sig) {
    if (paren == 0 && c == '<') ++angle;
    if (paren == 0 && c == '>' && angle > 0) --angle;
    if (angle == 0 && c == '(') {
      ++paren;
      continue;
    }
    if (angle == 0 && c == ')' && paren > 0) {
      --paren;
      continue;
    }
    if (paren == 0) kept.push_back(c);
  }
  // Drop the return type: the name starts after the last blank outside angle brackets.
  angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == '<') ++angle;
    if (kept[i] == '>' && angle > 0) --angle;
    if (kept[i] == ' ' && angle == 0) start = i + 1;
  }
  return kept.substr(start);
}

std::pair<std::string, otel::Attributes> attrs(const std::source_location& loc,
                                               std::uintptr_t pc) {
  std::string name = QualifiedName(loc.function_name());
  otel::Attributes list;
  list.reserve(4);
  list.push_back({"pc", std::to_string(pc)});
  list.push_back({"file", std::string(loc.file_name())});
  list.push_back({"line", static_cast<std::int64_t>(loc.line())});
  return {std::move(name), std::move(list)};
}

std::pair<platform::Context, std::shared_ptr<otel::Span>> Span(const platform::Context& ctx,
                                                               const otel::SpanStartOptions& opts,
                                                               std::source_location loc) {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  auto [name, list] = attrs(loc, pc);
  list.push_back({"name", name});
  auto [derived, span] = Tracer(ctx)->Start(ctx, name, opts);
  span->SetAttributes(std::move(list));
  return {derived, span};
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

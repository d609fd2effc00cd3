#include "platform/http/encoding.hpp"

#include <array>

#include "platform/text/text.hpp"

namespace platform::http {
namespace {

using text::EqualFold;
using text::TrimBlanks;

constexpr std::string_view kField = "Accept-Encoding";

// The weight of one list element "coding;param=value;q=0.5": 1000 when no q is given, -1 when
// the q given does not parse; name receives the coding.
int ElementWeight(std::string_view element, std::string_view& name) {
  auto semi = element.find(';');
  name = TrimBlanks(element.substr(0, semi));
  // A coding has no parameter but its weight: a few are looked at, the rest ignored.
  for (int n = 0; semi != std::string_view::npos && n < 8; ++n) {
    element.remove_prefix(semi + 1);
    semi = element.find(';');
    auto param = TrimBlanks(element.substr(0, semi));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !EqualFold(TrimBlanks(param.substr(0, eq)), "q")) continue;
    return ParseQValue(TrimBlanks(param.substr(eq + 1)));
  }
  return 1000;
}

}  // namespace

int ParseQValue(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
  int whole = q[0] - '0';
  q.remove_prefix(1);
  if (q.empty()) return whole * 1000;
  if (q[0] != '.' || q.size() > 4) return -1;
  int frac = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    int digit = 0;
    if (i < q.size()) {
      if (q[i] < '0' || q[i] > '9') return -1;
      digit = q[i] - '0';
    }
    frac = frac * 10 + digit;
  }
  if (whole == 1 && frac != 0) return -1;
  return whole * 1000 + frac;
}

std::string_view CodingName(Coding c) {
  switch (c) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kBrotli:
      return "br";
    case Coding::kIdentity:
      break;
  }
  return {};
}

Coding NegotiateCoding(const Header& request, bool have_gzip, bool have_br) {
  constexpr int kUnlisted = -1;
  // Weights in thousandths, in order of preference at equal weight: br, gzip, identity, "*".
  std::array<int, 4> weight = {kUnlisted, kUnlisted, kUnlisted, kUnlisted};
  bool any_field = false;
  ListElements elements;  // the fields are one list
  for (const auto& [key, value] : request.Fields()) {
    if (!EqualFold(key, kField)) continue;
    any_field = true;
    std::string_view list = value, element;
    while (elements.Next(&list, &element)) {
      std::string_view name;
      int w = ElementWeight(element, name);
      int slot = EqualFold(name, "br")                                  ? 0
                 : EqualFold(name, "gzip") || EqualFold(name, "x-gzip") ? 1
                 : EqualFold(name, "identity")                          ? 2
                 : name == "*"                                          ? 3
                                                                        : -1;
      if (slot >= 0 && w >= 0 && weight[slot] == kUnlisted) weight[slot] = w;
    }
  }
  if (!any_field) return Coding::kIdentity;

  auto effective = [&](int slot) { return weight[slot] != kUnlisted ? weight[slot] : weight[3]; };
  // Identity, neither listed nor covered by "*", stays acceptable below every listed weight.
  int identity = effective(2) == kUnlisted ? 0 : effective(2);
  int br = have_br ? effective(0) : kUnlisted;
  int gzip = have_gzip ? effective(1) : kUnlisted;
  if (br > 0 && br >= gzip && br >= identity) return Coding::kBrotli;
  if (gzip > 0 && gzip >= identity) return Coding::kGzip;
  return Coding::kIdentity;
}

}  // namespace platform::http

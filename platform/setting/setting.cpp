#include "platform/setting/setting.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::setting {

namespace {

// The variable's value; empty when unset.
std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string Text(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::string v = Get(name); !v.empty()) return v;
  }
  return {};
}

std::optional<std::uint64_t> Uint(std::initializer_list<const char*> names, std::uint64_t min,
                                  std::uint64_t max) {
  for (const char* name : names) {
    std::string v = Get(name);
    if (v.empty()) continue;
    text::ParsedUint n = text::ParseUint(v, max);
    if (n.status == text::ParseStatus::kOk && n.value >= min) return n.value;
    WarnInvalid(name, v,
                "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return std::nullopt;
}

void WarnInvalid(const char* name, const std::string& value, const std::string& what) {
  // A setting is read again wherever a part starts (each tracer provider, each exporter): one
  // line is enough to tell the operator.
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>>* warned =
      new std::set<std::pair<std::string, std::string>>();
  {
    std::lock_guard l(mu);
    if (!warned->emplace(name, value).second) return;
  }
  log::Output(std::string(name) + "=\"" + value + "\" is not " + what + "; ignored");
}

}  // namespace platform::setting

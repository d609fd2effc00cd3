/*
 * Reads a setting from the process environment, falling back to a default, and logs the outcome.
 */
#include "pkg/env/env.hpp"

#include <cstdlib>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace kelvane::env {

std::string Default(std::string_view name, std::string_view default_value) {
  std::string key(platform::text::TrimSpace(name));
  std::string_view def = platform::text::TrimSpace(default_value);
  const char* raw = std::getenv(key.c_str());
  // An unset variable gives null, read here as empty, so unset and blank both take the default.
  std::string_view value = platform::text::TrimSpace(raw ? std::string_view(raw) : "");
  if (!value.empty()) {
    platform::log::Println("# ", key, "=", value);
    return std::string(value);
  }
  platform::log::Println("# ", key, "=", def, "(default)");
  return std::string(def);
}

}  // namespace kelvane::env

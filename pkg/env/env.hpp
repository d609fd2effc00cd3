// Settings from environment variables. Stateless; safe anywhere.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::env {

// The value in force for the variable name: its value trimmed of white space, or the trimmed
// default when that is empty. Logs "# " name "=" value, with "(default)" when the default is
// used. Never fails.
std::string Default(std::string_view name, std::string_view default_value);

}  // namespace kelvane::env

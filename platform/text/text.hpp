// Text helpers: Unicode white space, and decimal integers with range limits.
// Pure functions; safe everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Drops characters with the Unicode White_Space property (UTF-8) from both ends.
std::string_view TrimSpace(std::string_view s);

// Splits at runs of Unicode white space; white space at either end yields no field.
std::vector<std::string_view> Fields(std::string_view s);

enum class ParseStatus { kOk, kSyntax, kRange };

struct ParsedInt {
  std::int64_t value = 0;  // on kRange: the nearest end of the range; on kSyntax: 0
  ParseStatus status = ParseStatus::kSyntax;
};

// Reads an optional "+" or "-" followed by one or more decimal digits and nothing else, as a
// signed integer of the given bit size (8 to 64).
ParsedInt ParseInt(std::string_view s, int bits);

}  // namespace platform::text

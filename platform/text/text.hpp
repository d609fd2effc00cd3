// Text helpers: Unicode white space, ASCII case folding and blanks, decimal integers with
// range limits, host:port splitting and percent-decoding. Pure functions; safe everywhere.
// The ASCII helpers sit on the HTTP parser's and header lookup's paths, so the small ones are
// defined here, where callers can inline them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

struct ParsedUint {
  std::uint64_t value = 0;  // on kRange: max; on kSyntax: 0
  ParseStatus status = ParseStatus::kSyntax;
};

// Reads one or more decimal digits and nothing else (no sign, no blanks) as a number of at
// most max. Any count of digits is read without overflow.
constexpr ParsedUint ParseUint(std::string_view s, std::uint64_t max) {
  if (s.empty()) return {};
  std::uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    auto d = static_cast<std::uint64_t>(c - '0');
    // Once past max the digits are only checked: the value is max whatever follows.
    if (!over && (d > max || v > (max - d) / 10)) over = true;
    if (!over) v = v * 10 + d;
  }
  if (over) return {max, ParseStatus::kRange};
  return {v, ParseStatus::kOk};
}

// ---- ASCII ----

// The letter in lower (upper) case; every other byte, UTF-8 ones too, as it is.
constexpr char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// s with every ASCII letter in lower (upper) case.
std::string AsciiStrToLower(std::string_view s);
std::string AsciiStrToUpper(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without regard to case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bit 0x20 is the case bit of a letter only: "@" and "`" differ in it too.
    if (a[i] != b[i] && AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// Whether s starts with prefix, ASCII letters compared without regard to case.
constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// A space or a horizontal tab: the blanks HTTP allows around values and list items.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Drops blanks (space, tab) from both ends; other white space stays.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- Addresses and escapes ----

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 address; may be empty
  std::string_view port;  // the text after the colon, unchecked; may be empty
  bool has_port = false;  // a colon followed the host
};

// Splits "host", "host:port", "[v6]" and "[v6]:port". nullopt when malformed: an unclosed
// "[", anything but ":port" after "]", or more than one colon outside the brackets (a bare
// IPv6 address, say). The port is any text without a colon, unchecked (see ParseUint); a
// host without brackets is unchecked too.
constexpr std::optional<HostPort> SplitHostPort(std::string_view hp) {
  HostPort out;
  std::string_view rest;  // ":port", or empty
  if (!hp.empty() && hp.front() == '[') {
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = hp.substr(1, close - 1);
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (rest.find(':', 1) != std::string_view::npos) return std::nullopt;
  } else {
    // The port, if any, is short and at the end: look for its colon from there.
    std::size_t colon = hp.rfind(':');
    out.host = hp.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
    if (colon != std::string_view::npos) rest = hp.substr(colon);
  }
  if (!rest.empty()) {
    out.port = rest.substr(1);
    out.has_port = true;
  }
  return out;
}

// Decodes "%XX" escapes (hex digits of either case) of in into out; with plus_is_space a "+"
// becomes a space, as in form-encoded queries. false when an escape is cut short or not hex
// (out then holds an unspecified prefix).
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space = false);

}  // namespace platform::text

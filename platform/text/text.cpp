/*
 * Recognises Unicode white space byte by byte in UTF-8, reads signed integers and decodes percent
 * escapes. TrimSpace and Fields both rest on SpaceAt and return views into the caller's text,
 * which must outlive them. ParseInt handles only the sign itself and leaves digits and limit to
 * ParseUint.
 */
#include "platform/text/text.hpp"

namespace platform::text {
namespace {

// Length of the white-space character that starts s, or 0.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
    return 3;                                         // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t SpaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole tail: for "a b" the tail " b" gives 1, not 2, so the blank
    // inside is not taken for an ending one.
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n = SpaceAt(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Single bytes suffice here, since no UTF-8 continuation byte starts a white-space
      // character.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

ParsedInt ParseInt(std::string_view s, int bits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // With bits = 8 this is (1 << 7) - 1 = 127, so a negative number may reach 128.
  const std::uint64_t max_pos = (std::uint64_t{1} << (bits - 1)) - 1;
  // The magnitude's limit, one more below zero; on kRange the magnitude is that limit.
  ParsedUint magnitude = ParseUint(s, neg ? max_pos + 1 : max_pos);
  if (magnitude.status == ParseStatus::kSyntax) return {};
  // Unsigned negation wraps, so a magnitude of 2^63 becomes the smallest int64_t, which signed
  // negation could not produce without overflow.
  std::uint64_t v = neg ? 0 - magnitude.value : magnitude.value;
  return {static_cast<std::int64_t>(v), magnitude.status};
}

std::string AsciiStrToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

std::string AsciiStrToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToUpper(c);
  return out;
}

bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  if (in.find('%') == std::string_view::npos &&
      (!plus_is_space || in.find('+') == std::string_view::npos)) {
    out.assign(in);  // nothing to decode
    return true;
  }
  out.clear();
  // Decoding never lengthens the text, so one allocation is enough.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // For "ab%4" the escape starts at i = 2 with two bytes left, and is refused before in[i + 2]
      // is read.
      if (in.size() - i < 3) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // The loop's ++i steps over the third byte.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace platform::text

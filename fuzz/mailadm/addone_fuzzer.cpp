// addone: a plain signed 64-bit decimal comes back one higher, anything else unchanged.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "quorvel/app/mailadm/mailadm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = quorvel::mailadm::addone(text);
  // The independent reading: an optional sign, then digits only, within 64 bits.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::int64_t v = 0;
  // from_chars takes a "-" but not a "+".
  std::string_view parse = (!text.empty() && text[0] == '+') ? text.substr(1) : text;
  auto [p, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  bool number = plain && ec == std::errc() && p == parse.data() + parse.size();
  if (!number) {
    FUZZ_CHECK(out == text);
  } else if (v == std::numeric_limits<std::int64_t>::max()) {
    FUZZ_CHECK(out == "9223372036854775808");
  } else {
    FUZZ_CHECK(out == std::to_string(v + 1));
  }
  return 0;
}

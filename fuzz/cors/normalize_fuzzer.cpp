// Requested header names: the echoed names hold only letters, digits, "-", "." and "_", and an
// upper-case letter stands only at the start or after "-" or "_". (A lower-case one may stand
// there too: a dropped byte before it counts as the preceding byte.)
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/http/cors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> values;
  while (true) {
    auto nl = in.find('\n');
    values.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  for (const auto& name : platform::http::NormalizeRequestHeaders(values)) {
    FUZZ_CHECK(!name.empty());
    char prev = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
      bool digit = c >= '0' && c <= '9';
      FUZZ_CHECK(lower || upper || digit || c == '-' || c == '.' || c == '_');
      bool starts = i == 0 || prev == '-' || prev == '_';
      if (upper) FUZZ_CHECK(starts);
      prev = c;
    }
  }
  return 0;
}

// Range headers: every accepted range lies inside the content, and the ranges are few, in
// ascending order and apart.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/http/fileserver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes give the content size.
  std::uint64_t content = (std::uint64_t{data[0]} << 8) | data[1];
  std::string_view value(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<platform::http::ByteRange> ranges;
  auto status = platform::http::ParseRange(value, content, ranges);
  if (status == platform::http::RangeStatus::kOk) {
    FUZZ_CHECK(ranges.size() <= platform::http::kMaxRanges);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto& r = ranges[i];
      FUZZ_CHECK(r.length > 0);
      FUZZ_CHECK(r.start < content);
      FUZZ_CHECK(r.start + r.length <= content);
      // Ascending, neither overlapping nor adjacent.
      if (i > 0) FUZZ_CHECK(ranges[i - 1].start + ranges[i - 1].length < r.start);
    }
  }
  return 0;
}

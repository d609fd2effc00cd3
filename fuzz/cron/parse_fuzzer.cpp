// Schedule expressions: every text has a reading, and the sets stay inside their bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "pkg/cron/job.hpp"

// The text is parsed into a job without a task, since only its sets, printed form and matching are
// exercised.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelvane::cron::job j = kelvane::cron::parse(text, nullptr);
  std::string s = j.String();
  FUZZ_CHECK(s.rfind("job[\n m:set(", 0) == 0);
  FUZZ_CHECK(!s.empty() && s.back() == ']');
  // The counter is an int because an int8_t could never pass 127 and the loop would not end.
  // Values outside -128..127 are clamped, so 130 probes 127 again.
  for (int v = -130; v <= 130; ++v) {
    auto iv = static_cast<std::int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
    if (j.Minute->Has(iv)) FUZZ_CHECK(iv >= 0 && iv <= 59);
    if (j.Hour->Has(iv)) FUZZ_CHECK(iv >= 0 && iv <= 23);
    if (j.Day->Has(iv)) FUZZ_CHECK(iv >= 1 && iv <= 31);
    if (j.Weekday->Has(iv)) FUZZ_CHECK(iv >= 0 && iv <= 6);
    if (j.Month->Has(iv)) FUZZ_CHECK(iv >= 1 && iv <= 12);
  }
  (void)j.Matches(platform::Time::Now());
  return 0;
}

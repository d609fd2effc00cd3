// Accept-Encoding: the coding chosen is always one at hand, a leading refusal of brotli always
// holds, and a leading plain "br" always wins when brotli is at hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/http/encoding.hpp"

using platform::http::Coding;

namespace {

Coding Pick(std::string_view value, bool have_gzip, bool have_br) {
  platform::http::Header h;
  h.Add("Accept-Encoding", value);
  return platform::http::NegotiateCoding(h, have_gzip, have_br);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte tells which forms are at hand.
  const bool have_gzip = data[0] & 1;
  const bool have_br = data[0] & 2;
  std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
  Coding c = Pick(value, have_gzip, have_br);
  FUZZ_CHECK(c != Coding::kGzip || have_gzip);
  FUZZ_CHECK(c != Coding::kBrotli || have_br);
  FUZZ_CHECK(Pick("br;q=0," + std::string(value), have_gzip, have_br) != Coding::kBrotli);
  if (have_br) FUZZ_CHECK(Pick("br," + std::string(value), have_gzip, have_br) == Coding::kBrotli);
  return 0;
}

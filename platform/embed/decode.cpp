/*
 * Unpacks gzip and brotli data held in memory by running the library decoder over a fixed buffer
 * and appending each filled part to a string. Both functions accept the input only if the stream
 * ends exactly where the data does.
 */
#include "platform/embed/decode.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>

namespace platform::embed {

std::optional<std::string> Gunzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: the largest window, a gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appended before rc is looked at, since the call that ends the stream may also yield bytes:
    // 20000 bytes arrive as 16384 and then 3616.
    out.append(buf, sizeof buf - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> Unbrotli(std::string_view data) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t avail_in = data.size();
  std::string out;
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  // Input that is cut short leaves the loop with a request for more input, which counts as failure
  // here.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace platform::embed

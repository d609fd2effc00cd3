// Build-time tool of quorvel_embed (embed.cmake): stores the gzip and brotli forms of a file.
//
//   precompress <file> <gzip output> <brotli output>
//
// gzip is zlib's deflate at its best level inside a gzip wrapper with no name and no time, so
// the same input always gives the same bytes; brotli is the reference encoder at quality 11 with
// its largest window. A form is kept only when it is clearly smaller than the file (at most 90%
// of its size); a form not kept is written as an empty file, which the embedding reads as
// "none". Exit status 0, or 1 with one line on standard error.
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

std::optional<std::string> ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool WriteAll(const char* path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> Gzip(const std::string& in) {
  z_stream z{};
  // 15 + 16: the largest window, with a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> Brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The form as stored: itself when clearly smaller than the original, else nothing.
std::string Keep(const std::string& original, const std::string& form) {
  return form.size() * 10 <= original.size() * 9 ? form : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: precompress <file> <gzip output> <brotli output>\n");
    return 1;
  }
  auto in = ReadAll(argv[1]);
  if (!in) {
    std::fprintf(stderr, "precompress: cannot read %s\n", argv[1]);
    return 1;
  }
  auto gz = Gzip(*in);
  auto br = Brotli(*in);
  if (!gz || !br) {
    std::fprintf(stderr, "precompress: cannot compress %s\n", argv[1]);
    return 1;
  }
  if (!WriteAll(argv[2], Keep(*in, *gz)) || !WriteAll(argv[3], Keep(*in, *br))) {
    std::fprintf(stderr, "precompress: cannot write the forms of %s\n", argv[1]);
    return 1;
  }
  return 0;
}

/*
 * Compresses a whole buffer in a single deflate call, into a string sized beforehand by zlib's
 * upper bound and then cut to the bytes written.
 */
#include "platform/otel/gzip.hpp"

#include <zlib.h>

namespace platform {

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error::New("gzip: init failed"));
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Runs before rc is checked, so that a failed deflate frees zlib's state too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Error::New("gzip: deflate failed"));
  return out;
}

}  // namespace platform

// Feeds arbitrary bytes to the server's request parser the way a connection does: in pieces,
// with pipelined requests one after the other (chunked bodies with extensions and trailer
// sections among the seeds), then the URL and query parsing of each request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/parser.hpp"
#include "platform/http/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the bytes arrive in.
  std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  platform::http::ParsedRequest r;
  platform::http::RequestParser parser(r);
  std::string pending;
  std::size_t offset = 0;
  int requests = 0;
  for (;;) {
    if (offset < input.size()) {
      std::size_t n = std::min(piece, input.size() - offset);
      pending.append(input.substr(offset, n));
      offset += n;
    } else if (pending.empty() || !parser.Started()) {
      parser.PutEof();
      break;
    }
    std::size_t before = pending.size();
    for (;;) {
      std::size_t used = parser.Put(pending);
      pending.erase(0, used);
      if (parser.ErrorStatus() != 0) return 0;
      if (parser.Done()) {
        (void)r.url.Query();
        (void)platform::http::CleanPath(r.url.path);
        (void)platform::http::EscapePath(r.url.path);
        if (r.body.size() > platform::http::kMaxBodyBytes) __builtin_trap();
        if (r.header.Fields().size() > platform::http::kMaxHeaderFields) __builtin_trap();
        parser.Reset();
        if (++requests > 1000) return 0;
        continue;
      }
      if (used == 0) break;
    }
    if (offset >= input.size() && pending.size() == before) {
      parser.PutEof();
      break;
    }
  }
  return 0;
}

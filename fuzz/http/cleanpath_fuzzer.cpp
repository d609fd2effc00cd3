// Path cleaning: the result is rooted, free of "." and ".." elements and empty elements, keeps
// a closing slash, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = platform::http::CleanPath(in);
  std::string_view o = out;
  if (o.empty() || o.front() != '/') __builtin_trap();
  if (o.find("//") != std::string_view::npos) __builtin_trap();
  if (o.find("/./") != std::string_view::npos || o.find("/../") != std::string_view::npos) {
    __builtin_trap();
  }
  if (o.ends_with("/.") || (o.ends_with("/..") && o.size() > 2)) __builtin_trap();
  if (o.size() > 1 && !in.empty() && (in.back() == '/') != (o.back() == '/')) __builtin_trap();
  if (platform::http::CleanPath(out) != out) __builtin_trap();
  if (platform::http::IsCleanPath(in) != (out == in) || !platform::http::IsCleanPath(out)) {
    __builtin_trap();
  }

  // Unescaping and escaping again gives back the decoded path.
  std::string decoded;
  if (platform::http::UnescapePath(in, decoded)) {
    std::string again;
    if (!platform::http::UnescapePath(platform::http::EscapePath(decoded), again) ||
        again != decoded) {
      __builtin_trap();
    }
  }
  return 0;
}

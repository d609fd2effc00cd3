#include "platform/http/date.hpp"

#include <ctime>

namespace platform::http {

std::string_view DateNow() {
  // Each I/O thread formats the date once a second, not once per answer: 6,892 instructions
  // per request on the 404 path against 8,532 (bench/http/instructions.sh, bench/http/README.md).
  thread_local std::time_t last = 0;
  thread_local char buf[32];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {buf, len};
}

}  // namespace platform::http

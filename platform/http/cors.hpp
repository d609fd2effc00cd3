// The cross-origin resource sharing layer.
//
// Cors wraps a handler. A preflight (method "OPTIONS" with a non-empty
// Access-Control-Request-Method header) is answered by the layer itself unless passthrough is
// set; every other request gets Vary "Origin" and, when its Origin is allowed and its method
// too, the Access-Control-Allow-Origin header, and then goes to the wrapped handler. The layer
// holds only its settings and is safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

struct CorsOptions {
  // Origins allowed; "*" allows every origin, and an entry may hold one "*" standing for any
  // text ("https://*.example.com"). Empty allows every origin.
  std::vector<std::string> allowed_origins;
  // Methods allowed besides OPTIONS; empty means HEAD, GET and POST.
  std::vector<std::string> allowed_methods;
  // Request header names a preflight may ask for; "*" allows any. Empty allows none but the
  // request asking for none.
  std::vector<std::string> allowed_headers;
  // Response header names the browser may show to the page.
  std::vector<std::string> exposed_headers;
  // Seconds a preflight result may be cached: 0 sends no header, a negative value sends "0".
  int max_age = 0;
  bool allow_credentials = false;
  bool allow_private_network = false;
  // Preflights go on to the wrapped handler after the headers are set.
  bool options_passthrough = false;
  // Status of a preflight answer; 0 means 204.
  int options_success_status = 0;
};

// A preflight whose Access-Control-Request-Headers values take more bytes than this (one more
// for each value) is not granted: it is answered with the Vary values alone, as for a header
// not allowed.
inline constexpr std::size_t kMaxRequestedHeaderBytes = 4096;

// The header names requested by a preflight, normalised: all values joined with ",", split at
// commas and blanks, empty names skipped; digits, "-", "." and "_" stay, a letter is
// upper-cased at the start of a name or after "-" or "_" and lower-cased elsewhere, and every
// other byte is dropped.
std::vector<std::string> NormalizeRequestHeaders(const std::vector<std::string_view>& values);

HandlerPtr Cors(const CorsOptions& options, HandlerPtr next);

}  // namespace platform::http

// The HTTP server application's fixed cross-origin settings: every origin, the six methods
// browsers may use on this service, every request header, no credentials and no caching of
// preflight results.
#pragma once

#include "platform/http/cors.hpp"

namespace quorvel {

inline platform::http::CorsOptions corsOptions() {
  platform::http::CorsOptions o;
  o.allowed_origins = {"*"};
  o.allowed_methods = {"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"};
  o.allowed_headers = {"*"};
  o.allow_credentials = false;
  return o;
}

}  // namespace quorvel

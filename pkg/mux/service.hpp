// The service interfaces through which services mount their routes. A value becomes a web
// service by offering HTTPService; the other two are found by asking the value at run time.
#pragma once

#include "platform/http/servemux.hpp"

namespace kelvane::mux {

// Offers RegisterHTTP: mounts routes on the root multiplexer.
class HTTPService {
 public:
  virtual ~HTTPService() = default;
  virtual void RegisterHTTP(platform::http::ServeMux& mux) = 0;
};

// Offers RegisterAPIv1: mounts routes under "/api/v1/" (patterns without the prefix).
class APIv1Service {
 public:
  virtual ~APIv1Service() = default;
  virtual void RegisterAPIv1(platform::http::ServeMux& mux) = 0;
};

// Offers RegisterWellKnown: mounts routes under "/.well-known/".
class WellKnownService {
 public:
  virtual ~WellKnownService() = default;
  virtual void RegisterWellKnown(platform::http::ServeMux& mux) = 0;
};

}  // namespace kelvane::mux

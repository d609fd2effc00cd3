// The route multiplexer of the process: a root path-pattern multiplexer with two fixed
// sub-trees, "/api/v1/" and "/.well-known/", each served by a multiplexer of its own that sees
// the path without the sub-tree's prefix.
//
// Services mount their routes through Add, which asks every service at run time which of the
// service interfaces it offers. Registration and dispatch may overlap: every multiplexer guards
// its table with a reader-writer lock.
#pragma once

#include <memory>
#include <vector>

#include "pkg/mux/service.hpp"
#include "platform/http/servemux.hpp"

namespace kelvane::mux {

// The root multiplexer is the record itself: Handle, HandleFunc, Handler and ServeHTTP are its
// own operations.
class mux : public platform::http::ServeMux {
 public:
  // Mounts the routes of each service, in order: RegisterHTTP on the root, then RegisterAPIv1
  // on api and RegisterWellKnown on wellknown when the service offers them.
  void Add(const std::vector<std::shared_ptr<HTTPService>>& services);
  template <typename... S>
  void Add(std::shared_ptr<S>... services) {
    Add(std::vector<std::shared_ptr<HTTPService>>{std::move(services)...});
  }

  // The routes of the "/api/v1/" sub-tree, matched against the path without "/api/v1".
  const std::shared_ptr<platform::http::ServeMux> api =
      std::make_shared<platform::http::ServeMux>();
  // The routes of the "/.well-known/" sub-tree, matched without "/.well-known".
  const std::shared_ptr<platform::http::ServeMux> wellknown =
      std::make_shared<platform::http::ServeMux>();
};

// A new multiplexer with the two sub-trees mounted on its root.
std::shared_ptr<mux> New();

}  // namespace kelvane::mux

// The site root: the index page and the static assets compiled into the program, served at "/".
//
// The service holds no state; one value serves any number of requests at once.
#pragma once

#include "pkg/mux/service.hpp"
#include "pkg/service/service.hpp"
#include "platform/embed/embed.hpp"

namespace quorvel::root {

// The compiled-in tree: one directory, "assets", of which only the inside is served.
const platform::embed::FS& files();

class root : public kelvane::service::Service, public kelvane::mux::HTTPService {
 public:
  // Mounts the file handler over "assets" under "/", traced as "mailadm-assets".
  void RegisterHTTP(platform::http::ServeMux& mux) override;
};

}  // namespace quorvel::root

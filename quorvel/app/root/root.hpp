// The site root: the index page and the static assets compiled into the program, served at "/".
//
// The service holds no state; one value serves any number of requests at once.
#pragma once

#include <string_view>

#include "pkg/mux/service.hpp"
#include "pkg/service/service.hpp"
#include "platform/embed/embed.hpp"

namespace quorvel::root {

// The compiled-in tree: one directory, "assets", of which only the inside is served. Its files
// are also kept compressed (gzip, brotli) where that makes them clearly smaller, and served so
// to browsers that accept it.
const platform::embed::FS& files();

// Cache-Control of the served files. A name carrying its version ("htmx@1.9.2.js": an "@"
// followed by a digit) never changes its bytes: browsers keep it a year without asking again.
// Every other file may change with the next build: five minutes.
inline constexpr std::string_view kCacheVersioned = "public, max-age=31536000, immutable";
inline constexpr std::string_view kCacheOther = "public, max-age=300";
std::string_view cacheControl(std::string_view name);

class root : public kelvane::service::Service, public kelvane::mux::HTTPService {
 public:
  // Mounts the file handler over "assets" under "/", traced as "mailadm-assets".
  void RegisterHTTP(platform::http::ServeMux& mux) override;
};

}  // namespace quorvel::root

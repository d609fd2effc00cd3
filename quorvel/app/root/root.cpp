#include "quorvel/app/root/root.hpp"

#include "pkg/telemetry/htrace.hpp"
#include "platform/http/fileserver.hpp"

namespace quorvel::root {

std::string_view cacheControl(std::string_view name) {
  auto base = name.substr(name.rfind('/') + 1);
  auto at = base.find('@');
  bool versioned = at != std::string_view::npos && at + 1 < base.size() && base[at + 1] >= '0' &&
                   base[at + 1] <= '9';
  return versioned ? kCacheVersioned : kCacheOther;
}

void root::RegisterHTTP(platform::http::ServeMux& mux) {
  // The compiled-in tree always holds "assets"; an error cannot occur here.
  auto assets = files().Sub("assets");
  // The multiplexer hands over "/favicon.ico"; the file server wants the name relative to the
  // tree and gives it its leading slash back for redirects.
  auto handler = platform::http::StripPrefix(
      "/", platform::http::FileServer(assets.value_or(platform::embed::FS()), cacheControl));
  mux.Handle("/", kelvane::lg::Htrace(handler, "mailadm-assets", "/"));
}

}  // namespace quorvel::root

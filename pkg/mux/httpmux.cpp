/*
 * Builds the root multiplexer with its two prefixed sub-trees and lets services mount their routes
 * on it.
 */
#include "pkg/mux/httpmux.hpp"

namespace kelvane::mux {

std::shared_ptr<mux> New() {
  auto m = std::make_shared<mux>();
  m->Handle("/api/v1/", platform::http::StripPrefix("/api/v1", m->api));
  m->Handle("/.well-known/", platform::http::StripPrefix("/.well-known", m->wellknown));
  return m;
}

void mux::Add(const std::vector<std::shared_ptr<HTTPService>>& services) {
  for (const auto& s : services) {
    s->RegisterHTTP(*this);
    // The cast gives null for a service that does not offer the interface, which is then skipped.
    if (auto v1 = std::dynamic_pointer_cast<APIv1Service>(s)) v1->RegisterAPIv1(*api);
    if (auto wk = std::dynamic_pointer_cast<WellKnownService>(s)) wk->RegisterWellKnown(*wellknown);
  }
}

}  // namespace kelvane::mux

// The web-application set-up: enables the site root and mailadm. Registered at score 50, after
// the HTTP server application, whose start hook later mounts their routes in this order.
#include "pkg/lg/lg.hpp"
#include "quorvel/app/mailadm/mailadm.hpp"
#include "quorvel/app/root/root.hpp"
#include "quorvel/apps.hpp"

namespace quorvel {

platform::Error enableWebApps(const platform::Context& ctx, kelvane::service::Harness& h) {
  auto [span_ctx, span] = kelvane::lg::Span(ctx);
  span->AddEvent("Enable MailADM");
  h.Add(std::make_shared<root::root>(), std::make_shared<mailadm::mailadm>());
  return {};
}

namespace {
const auto registered = apps().Register(50, enableWebApps);
}  // namespace

}  // namespace quorvel

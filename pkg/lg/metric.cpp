// The metrics side of the bootstrap and the metrics handle.
#include <atomic>

#include "pkg/lg/init.hpp"
#include "pkg/lg/keys.hpp"
#include "pkg/lg/lg.hpp"
#include "platform/log/log.hpp"
#include "platform/otel/metric_sdk.hpp"
#include "platform/prom/handler.hpp"

namespace kelvane::lg {

namespace otel = platform::otel;
namespace prom = platform::prom;

namespace {

// Written once by initMetrics on the main thread before any request; read by Htrace.
std::atomic<std::shared_ptr<otel::MeterProvider>>& provider() {
  // The pointer is allocated once and never freed, so the provider can still be loaded while other
  // static objects are being destroyed at exit.
  static auto* p = new std::atomic<std::shared_ptr<otel::MeterProvider>>();
  return *p;
}

}  // namespace

// Holds null until initMetrics has stored a provider, so callers must allow for an empty result.
std::shared_ptr<otel::MeterProvider> meterProvider() { return provider().load(); }

std::pair<platform::Context, stopFunc> initMetrics(const platform::Context& ctx,
                                                   std::string_view name) {
  auto exp = prom::NewExporter();
  // Without an exporter nothing is stored and the context goes back unchanged with a null stop
  // function, which the caller must test before calling.
  if (!exp) return {ctx, nullptr};
  auto mp = otel::SdkMeterProvider::Make(otel::DefaultResource(), {*exp});
  std::shared_ptr<otel::Meter> meter = mp->GetMeter(name, "");
  provider().store(mp);
  // The exporter travels in the context to NewHTTP, and the meter to Meter, so both need the
  // returned context and not ctx.
  platform::Context derived = toContext(ctx, promHTTPKey, *exp);
  derived = toContext(derived, meterKey, meter);
  return {derived, [] {
            platform::log::Println("metrics stopped");
            return platform::Error();
          }};
}

void httpHandle::RegisterHTTP(platform::http::ServeMux& mux) {
  if (!exp) return;
  mux.Handle("/metrics", prom::NewHandler(prom::DefaultRegistry()));
}

std::shared_ptr<httpHandle> NewHTTP(const platform::Context& ctx) {
  return std::make_shared<httpHandle>(
      fromContext<std::shared_ptr<prom::Exporter>>(ctx, promHTTPKey));
}

}  // namespace kelvane::lg

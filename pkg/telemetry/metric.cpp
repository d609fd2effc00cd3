// The metrics side of the bootstrap and the metrics handle.
#include "pkg/lg/keys.hpp"
#include "pkg/lg/lg.hpp"
#include "pkg/telemetry/init.hpp"
#include "platform/log/log.hpp"
#include "platform/otel/metric_sdk.hpp"
#include "platform/prom/handler.hpp"

namespace kelvane::lg {

namespace otel = platform::otel;
namespace prom = platform::prom;

std::pair<platform::Context, stopFunc> initMetrics(const platform::Context& ctx,
                                                   std::string_view name) {
  auto exp = prom::NewExporter();
  if (!exp) return {ctx, nullptr};
  auto mp = otel::SdkMeterProvider::Make(otel::DefaultResource(), {*exp});
  std::shared_ptr<otel::Meter> meter = mp->GetMeter(name, "");
  // One channel for every metric of the process: the meter kept in the context and whatever
  // records on the process-wide provider (Htrace's request metrics) reach "/metrics" alike.
  otel::SetMeterProvider(mp);
  platform::Context derived = toContext(ctx, promHTTPKey, *exp);
  derived = toContext(derived, meterKey, meter);
  // The stopped exporter leaves the registry, so that a later start in the same process
  // (tests) is not refused as a duplicate at every scrape.
  return {derived, [exp = *exp] {
            prom::DefaultRegistry().Unregister(exp);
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

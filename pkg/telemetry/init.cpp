// The telemetry bootstrap and the tracing side.
#include "pkg/telemetry/init.hpp"

#include <chrono>

#include "pkg/env/env.hpp"
#include "pkg/lg/keys.hpp"
#include "pkg/lg/lg.hpp"
#include "platform/log/log.hpp"
#include "platform/otel/otlp.hpp"
#include "platform/text/text.hpp"

namespace kelvane::lg {

namespace otel = platform::otel;
using platform::Error;

// Passing an empty cause through as no error lets callers wrap a result without testing it first,
// as the tracing stop does with Shutdown.
Error wrap(const Error& cause, std::string_view text) {
  if (!cause) return {};
  return Error::Wrap(cause, std::string(text) + ": " + cause.Message());
}

// The words match exactly, case included. A number is a percentage turned into a ratio, so "50"
// gives 0.5 and "250" gives 2.5; text that does not parse, such as "50%", gives the sampler that
// takes nothing.
std::shared_ptr<otel::Sampler> SampleRate::Sampler() const {
  if (text == "always") return otel::AlwaysSample();
  if (text == "never") return otel::NeverSample();
  auto n = platform::text::ParseInt(text, 64);
  if (n.status != platform::text::ParseStatus::kOk) return otel::NeverSample();
  return otel::TraceIdRatioBased(static_cast<double>(n.value) * 0.01);
}

// Without an endpoint, or when the exporter cannot be made, the caller gets its own context back
// and a null stop function. The failure is only logged, so the service starts without tracing.
std::pair<platform::Context, stopFunc> initTracing(const platform::Context& ctx,
                                                   std::string_view name) {
  // The trace resource names the service, with what OTEL_RESOURCE_ATTRIBUTES adds.
  otel::Resource res = otel::ServiceResource(name);

  std::string endpoint = env::Default("EV_TRACE_ENDPOINT", "");
  if (endpoint.empty()) return {ctx, nullptr};

  auto exp = otel::NewOTLPTraceExporter({otel::WithInsecure(), otel::WithEndpoint(endpoint)});
  if (!exp) {
    platform::log::Println(wrap(exp.error(), "failed to create trace exporter").Message());
    return {ctx, nullptr};
  }
  auto bsp = std::make_shared<otel::BatchSpanProcessor>(*exp, otel::BatchOptions::FromEnv());

  SampleRate rate{env::Default("EV_TRACE_SAMPLE", "never")};
  auto tp = otel::SdkTracerProvider::Make({rate.Sampler(), std::move(res), {bsp}});
  // Must come before the tracer is fetched below, since that goes through the process-wide
  // provider.
  otel::SetTracerProvider(tp);
  otel::SetTextMapPropagator(std::make_shared<otel::TraceContextPropagator>());

  std::shared_ptr<otel::Tracer> tracer = otel::GetTracerProvider()->GetTracer(name, "");
  platform::Context derived = toContext(ctx, tracerKey, tracer);
  return {derived, [tp] {
            // A limit of its own, from a fresh background context.
            auto [sctx, cancel] =
                platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(1));
            Error err = wrap(tp->Shutdown(sctx), "failed to shutdown TracerProvider");
            platform::log::Println("tracer stopped");
            cancel();
            return err;
          }};
}

std::pair<platform::Context, service::Hook> Init(const platform::Context& ctx,
                                                 std::string_view name) {
  // Begun before initTracing installs a provider, so this span is not among those exported.
  auto [sctx, span] = Span(ctx);
  std::array<stopFunc, 2> stops;
  platform::Context c = sctx;
  std::tie(c, stops[0]) = initMetrics(c, name);
  std::tie(c, stops[1]) = initTracing(c, name);
  // Set up as metrics then tracing, stopped as tracing then metrics.
  reverse(stops);
  span->End();
  service::Hook stop = [stops](const platform::Context&) {
    platform::log::Println("flushing logs...");
    std::vector<Error> errs;
    // A part that was not set up has a null stop and is skipped. An error from one part does not
    // keep the next from stopping; the errors are joined at the end.
    for (const auto& s : stops) {
      if (s) errs.push_back(s());
    }
    platform::log::Println("all stopped.");
    return platform::Join(std::move(errs));
  };
  return {c, stop};
}

}  // namespace kelvane::lg

// The telemetry bootstrap: Init sets up the service's metrics (served at "/metrics") and, when
// EV_TRACE_ENDPOINT names a collector, tracing exported over OTLP/HTTP. It returns the context
// that carries the service's meter, the metrics exporter and (with tracing) the tracer, and the
// telemetry stop function, which flushes and ends what was set up.
//
// Init, NewHTTP and the wiring run once, on the main thread, before any hook starts; the stop
// function runs once, in the harness's stop task.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/mux/service.hpp"
#include "pkg/service/service.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/otel/metric.hpp"
#include "platform/otel/sdk.hpp"
#include "platform/prom/exporter.hpp"

namespace kelvane::lg {

// A stop function of one part (metrics or tracing).
using stopFunc = std::function<platform::Error()>;

// Sets up metrics and tracing under the application name; never fails.
std::pair<platform::Context, service::Hook> Init(const platform::Context& ctx,
                                                 std::string_view name);

std::pair<platform::Context, stopFunc> initMetrics(const platform::Context& ctx,
                                                   std::string_view name);
std::pair<platform::Context, stopFunc> initTracing(const platform::Context& ctx,
                                                   std::string_view name);

// The fixed text followed by ": " and the cause's message, wrapping the cause; no error for
// no cause.
platform::Error wrap(const platform::Error& cause, std::string_view text);

// Reverses the list in place.
template <typename T, std::size_t N>
void reverse(std::array<T, N>& list) {
  for (std::size_t i = 0, j = N == 0 ? 0 : N - 1; i < j; ++i, --j) std::swap(list[i], list[j]);
}

// The sampling setting: "always", "never", or a whole number of percent.
struct SampleRate {
  std::string text;
  // The sampler the setting names; anything unrecognised samples nothing.
  std::shared_ptr<platform::otel::Sampler> Sampler() const;
};

// The metrics handle: mounts "/metrics" when it holds an exporter.
class httpHandle : public service::Service, public mux::HTTPService {
 public:
  explicit httpHandle(std::shared_ptr<platform::prom::Exporter> exp) : exp(std::move(exp)) {}
  void RegisterHTTP(platform::http::ServeMux& mux) override;

  std::shared_ptr<platform::prom::Exporter> exp;
};

// The metrics handle over the exporter kept in ctx (or none).
std::shared_ptr<httpHandle> NewHTTP(const platform::Context& ctx);

}  // namespace kelvane::lg

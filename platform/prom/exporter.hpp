// The bridge from the OpenTelemetry metrics SDK to Prometheus: a metric reader that, at each
// scrape, collects its meter provider's data and converts it to Prometheus families.
//
// Conversion: "target_info" (value 1, the resource's attributes as labels), one
// "otel_scope_info" per instrumentation scope, and one family per instrument whose samples carry
// "otel_scope_name" and "otel_scope_version"; names and label names are made valid, the unit
// adds its suffix ("By" -> "_bytes", "s" -> "_seconds", ...), a counter adds "_total", an
// up-down counter becomes a gauge. Safe for concurrent scrapes and updates.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/otel/metric_sdk.hpp"
#include "platform/prom/registry.hpp"

namespace platform::prom {

class Exporter final : public otel::MetricReader, public Collector {
 public:
  Result<std::vector<MetricFamily>> Collect() const override;
};

// A new exporter registered as a collector in reg.
Result<std::shared_ptr<Exporter>> NewExporter(Registry& reg = DefaultRegistry());

// The conversion itself, for a collected set of data.
std::vector<MetricFamily> Convert(const otel::ResourceMetrics& rm);

// "http.server.duration" -> "http_server_duration"; a leading digit gets "_" before it.
std::string SanitizeName(std::string_view name);
// The Prometheus unit word of an OpenTelemetry unit ("By" -> "bytes"); empty when none.
std::string UnitSuffix(std::string_view unit, bool gauge);

}  // namespace platform::prom

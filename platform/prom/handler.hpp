// The HTTP handler that serves a registry to scrapers.
//
// It answers in the format the Accept header asks for: the delimited protobuf format
// (application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily;
// encoding=delimited) or else the text format 0.0.4; the body is gzip-compressed when
// Accept-Encoding allows it. When gathering fails it answers 500 with "An error has occurred
// while serving metrics:", two line breaks and the error. The handler counts its scrapes by
// status code and keeps a gauge of scrapes in flight, both registered in the registry it
// serves. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/prom/registry.hpp"

namespace platform::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kProtoContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

inline constexpr std::string_view kScrapesName = "metrics_handler_requests_total";
inline constexpr std::string_view kInFlightName = "metrics_handler_requests_in_flight";

// A handler serving reg. REQUIRES: reg outlives the handler.
http::HandlerPtr NewHandler(Registry& reg = DefaultRegistry());

// Whether the Accept header asks for the delimited protobuf format before the text format.
bool WantsProto(std::string_view accept);
// Whether the Accept-Encoding header allows gzip.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace platform::prom

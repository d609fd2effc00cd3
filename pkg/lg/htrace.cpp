#include "pkg/lg/htrace.hpp"

#include <string>

#include "pkg/lg/init.hpp"
#include "platform/otel/httpserver.hpp"

namespace kelvane::lg {

namespace http = platform::http;

http::HandlerPtr Htrace(http::HandlerPtr handler, std::string_view operation) {
  platform::otel::HTTPServerOptions opts;
  // "<operation>: <request-target as the client sent it>".
  opts.span_name = [](std::string_view op, const http::Request& r) {
    std::string name;
    name.reserve(op.size() + 2 + r.request_uri.size());
    name.append(op).append(": ").append(r.request_uri);
    return name;
  };
  // The request metrics go to the service's meter provider, so that "/metrics" serves them.
  opts.meter_provider = meterProvider();
  return platform::otel::NewHTTPHandler(std::move(handler), std::string(operation),
                                        std::move(opts));
}

}  // namespace kelvane::lg

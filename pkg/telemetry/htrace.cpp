#include "pkg/telemetry/htrace.hpp"

#include <cstring>
#include <string>

#include "platform/otel/sdk.hpp"
#include "platform/otelhttp/httpserver.hpp"

namespace kelvane::lg {

namespace http = platform::http;

http::HandlerPtr Htrace(http::HandlerPtr handler, std::string_view operation,
                        std::string_view route) {
  platform::otelhttp::HTTPServerOptions opts;
  opts.route = std::string(route);
  // "<operation>: <request-target as the client sent it>".
  // Cut where the tracer would cut it, so that a long target is not copied whole.
  const std::size_t max_chars = platform::otel::SpanLimits::FromEnv().attribute_value_length;
  opts.span_name = [max_chars](std::string_view op, const http::Request& r) {
    std::size_t room = max_chars > op.size() + 2 ? max_chars - op.size() - 2 : 0;
    std::string_view target = r.request_uri;
    target = target.substr(0, platform::otel::CutLength(target, room));
    std::size_t n = op.size() + 2 + target.size();
    std::string name;
    // Every byte is written here; the length is returned as asked for, since the library may
    // offer more room than that.
    name.resize_and_overwrite(n, [&](char* p, std::size_t) {
      std::memcpy(p, op.data(), op.size());
      std::memcpy(p + op.size(), ": ", 2);
      std::memcpy(p + op.size() + 2, target.data(), target.size());
      return n;
    });
    return name;
  };
  // The request metrics go to the process-wide meter provider, which Init sets to the
  // service's (whenever this handler was made), so that "/metrics" serves them.
  return platform::otelhttp::NewHTTPHandler(std::move(handler), std::string(operation),
                                            std::move(opts));
}

}  // namespace kelvane::lg

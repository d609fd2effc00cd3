// HTTP handler tracing: every request that the returned handler serves runs inside a server
// span named "<operation>: <request-target as sent>". With tracing off the wrapped handler
// behaves exactly as the bare one. route, when given, is the multiplexer's pattern the
// handler is mounted at ("/mailadm/"), which the span carries as "http.route".
#pragma once

#include <string_view>

#include "platform/http/handler.hpp"

namespace kelvane::lg {

platform::http::HandlerPtr Htrace(platform::http::HandlerPtr handler, std::string_view operation,
                                  std::string_view route = {});

}  // namespace kelvane::lg

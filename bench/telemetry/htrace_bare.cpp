// The bench build's Htrace: the handler as it is. Linked into quorvel_bare ahead of the telemetry
// library, so that every route serves exactly as in the program, minus the instrumentation.
#include "pkg/telemetry/htrace.hpp"

namespace kelvane::lg {

platform::http::HandlerPtr Htrace(platform::http::HandlerPtr handler, std::string_view) {
  return handler;
}

}  // namespace kelvane::lg

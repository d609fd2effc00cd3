// Where errors that telemetry cannot return to anyone go, and the clock of span times.
#include <mutex>

#include "platform/log/log.hpp"
#include "platform/otel/sdk.hpp"

namespace platform::otel {

std::int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

std::mutex& HandlerMu() {
  static std::mutex mu;
  return mu;
}
ErrorHandler& CurrentHandler() {
  static ErrorHandler* h = new ErrorHandler();
  return *h;
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard l(HandlerMu());
  CurrentHandler() = std::move(handler);
}

void Handle(const Error& err) {
  if (!err) return;
  ErrorHandler h;
  {
    std::lock_guard l(HandlerMu());
    h = CurrentHandler();
  }
  if (h) {
    h(err);
  } else {
    log::Output(err.Message());
  }
}
}  // namespace platform::otel

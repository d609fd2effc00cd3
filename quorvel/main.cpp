// The program entry: one run of the service harness under a context that the first interrupt
// cancels.
#include <system_error>
#include <thread>

#include "pkg/service/service.hpp"
#include "pkg/telemetry/init.hpp"
#include "platform/errors/errors.hpp"
#include "platform/log/log.hpp"
#include "platform/sig/interrupt.hpp"
#include "quorvel/apps.hpp"

namespace quorvel {

using kelvane::service::Harness;
using platform::Context;
using platform::Error;

kelvane::service::Apps& apps() {
  static kelvane::service::Apps registry = kelvane::service::Apps::Make();
  return registry;
}

namespace {

const std::pair<std::string, std::string>& identity() {
  static const auto id = kelvane::service::AppName();
  return id;
}

}  // namespace

const std::string& appName() { return identity().first; }
const std::string& version() { return identity().second; }

// The whole life of the service under one context.
Error run(const Context& ctx) {
  Harness h;
  // Telemetry first: its stop function is the first stop hook, the metrics handle the first
  // service, and every later step runs on the context that carries the meter and tracer.
  auto [tctx, stop] = kelvane::lg::Init(ctx, appName());
  h.OnStop(stop);
  h.Add(kelvane::lg::NewHTTP(tctx));
  (void)h.Setup(tctx, apps().Applications());
  return runResult(h.Run(tctx, appName(), version()));
}

}  // namespace quorvel

int main() {
  auto [root, release] = platform::sig::NotifyInterrupt(platform::Context::Background());
  // The watcher gives the interrupt back its default action once the stop has begun.
  try {
    std::thread([root = root, release = release] {
      root.Done().Wait();
      release();
    }).detach();
  } catch (const std::system_error& e) {
    platform::log::Println("signal watcher:", e.what());
    return 1;
  }

  platform::Error err = quorvel::run(root);
  if (err) {
    platform::log::Println(err.Message());
    return 1;
  }
  return 0;
}

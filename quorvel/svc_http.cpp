// The HTTP server application: one server for the whole process, with the cross-origin layer
// in front of the route multiplexer. Its start hook mounts every web service's routes and then
// listens; its stop hook shuts the server down gracefully.
#include "quorvel/svc_http.hpp"

#include <memory>
#include <string>

#include "pkg/env/env.hpp"
#include "pkg/lg/lg.hpp"
#include "pkg/mux/httpmux.hpp"
#include "pkg/service/service.hpp"
#include "pkg/slice/slice.hpp"
#include "platform/http/access_log.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/otelhttp/httpserver.hpp"
#include "quorvel/apps.hpp"

namespace quorvel {

namespace {

using kelvane::service::Harness;
using platform::Context;
using platform::Error;

// The server object among the harness's services. It mounts no routes of its own.
class httpServer : public kelvane::service::Service {
 public:
  platform::http::HandlerPtr handler;
  std::string addr;
  // The per-request log, when EV_ACCESS_LOG turns it on; made before the server, which tells
  // it of every answer.
  std::shared_ptr<platform::http::AccessLog> access_log;
  std::unique_ptr<platform::http::Server> server;
  // Keep the server's connection counts and the log's dropped lines reported at "/metrics";
  // declared after the server, so released before it.
  std::unique_ptr<platform::otel::ObservableRegistration> connection_metrics;
  std::unique_ptr<platform::otel::ObservableRegistration> access_log_metrics;

  // Creates the server for addr with the handler set before, its connections and its own
  // error answers reported on the service's meter provider (installed by the telemetry
  // bootstrap before any set-up).
  void Listen(std::string a) {
    addr = std::move(a);
    platform::http::ServerOptions options;
    options.own_answers = platform::otelhttp::NewOwnAnswerMetrics();
    options.every_answer = access_log;
    server = std::make_unique<platform::http::Server>(addr, handler, std::move(options));
    connection_metrics = platform::otelhttp::ObserveConnections(*server, addr);
  }

  // Turns the per-request log on, its dropped lines counted on meter.
  void LogRequests(platform::otel::Meter& meter) {
    access_log = std::make_shared<platform::http::AccessLog>();
    auto reg = meter.CreateInt64ObservableCounter(
        "quorvel.access_log.dropped",
        {"Lines of the access log dropped because its output fell behind.", "{line}"},
        [log = access_log](platform::otel::Int64Observer& o) {
          o.Observe(static_cast<std::int64_t>(log->Dropped()));
        });
    if (reg) access_log_metrics = std::move(*reg);
  }

  // Ends the server gracefully, then writes what the access log still holds.
  Error Stop(const Context& ctx) {
    Error e = server->Shutdown(ctx);
    if (access_log) access_log->Close();
    return e;
  }
};

Error setupHTTP(const Context& ctx, Harness& h) {
  auto srv = std::make_shared<httpServer>();
  h.Add(srv);

  auto m = kelvane::mux::New();
  srv->handler = platform::http::Cors(corsOptions(), m);

  std::string addr = kelvane::env::Default("EV_HTTP", ":8080");
  // A port alone means every interface, IPv6 and IPv4.
  if (!addr.empty() && addr.front() == ':') addr = "[::]" + addr;
  // Logged with the other settings here; the server reads and checks it itself (its options
  // leave the choice to the setting).
  kelvane::env::Default("EV_HTTP_IO", "epoll");
  if (kelvane::env::Default("EV_ACCESS_LOG", "0") == "1")
    srv->LogRequests(*kelvane::lg::Meter(ctx));
  srv->Listen(addr);

  h.OnStart([srv, m, &h](const Context& ctx) -> Error {
    auto [span_ctx, span] = kelvane::lg::Span(ctx);
    platform::log::Println("Listen on " + srv->addr);
    platform::http::Server::IoInfo io = srv->server->Io();
    platform::log::Println("http: connections through " + io.path +
                           (io.refused.empty() ? "" : " (io_uring refused: " + io.refused + ")"));
    span->AddEvent("begin listen and serve on " + srv->addr);
    m->Add(kelvane::slice::FilterType<kelvane::mux::HTTPService>(h.Services));
    return srv->server->ListenAndServe();
  });
  h.OnStop([srv](const Context& ctx) -> Error { return srv->Stop(ctx); });
  return {};
}

const auto reg = apps().Register(20, setupHTTP);

}  // namespace

}  // namespace quorvel

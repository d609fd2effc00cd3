// The HTTP/1.1 server.
//
// A Server listens on one TCP address and serves every request through one Handler. One
// thread per usable CPU (cpus.hpp: the affinity mask and the cgroup's CPU quota) runs an I/O
// context of its own, and the listener has one more, so that busy handlers never hold up
// accepting or shutting down. Every connection is one coroutine on one of the I/O threads: it
// reads requests, calls the handler on that thread and writes the answers in order
// (keep-alive, pipelining, HTTP/1.0, chunked request bodies, "Expect: 100-continue"). Handlers
// should not block for long: while one runs, the other connections of its thread wait. No socket
// call waits: an answer a peer does not read stays buffered for that connection alone
// (response.hpp), so no peer holds a thread.
//
// The connections reach the kernel one of two ways (ServerOptions::io): through epoll, a
// system call for each read and send, or through an io_uring instance per I/O thread
// (ring.hpp), where the thread queues its connections' reads and sends and enters the kernel
// once for all of them. The second is used only where the kernel allows it; Io() tells which
// one runs and, when io_uring was refused, why.
//
// The pieces: listen.hpp (the listening socket), conn.hpp (one connection), worker.hpp (an
// I/O thread and its connections), ring.hpp, response.hpp (the framing of answers),
// static_body.hpp (process-lifetime bodies sent from files), date.hpp.
//
// Every wait on a peer has a deadline (server_options.hpp): an idle connection closes, a head
// or body that stalls is answered 408, an answer the peer stops reading ends. Request bytes
// held in memory by all connections together have a budget (503 past it). When descriptors run
// short (accepting fails for lack of them, or the connections near a bound taken from the
// descriptor limit) the connections waiting longest on their peer close first (idle ones,
// and those stalled in a head or a body), so that new clients are served; accept errors are
// logged at
// most once a second. The limits of parser.hpp hold: a head (request
// line, header fields and trailer section together) over 1 MiB or with more than 100 fields is
// answered 431, a malformed request (or chunk-size line over 1 KiB) 400, a body over 10 MiB
// 413, a transfer coding other than chunked 501, each with Date and followed by closing the
// connection. The observers in ServerOptions are told of each answer the server writes itself
// (for the request metrics, which handlers alone never see) and, if asked, of every answer (for
// a per-request log, access_log.hpp). A request's context ends when the client goes away, and
// in any case once the handler returns.
//
// ListenAndServe blocks until Shutdown begins; Shutdown may be called from any thread, and so
// may Counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server_options.hpp"

namespace platform::http {

class Server {
 public:
  // addr is "host:port": "[::]:8080", "127.0.0.1:9090", "[::1]:9090", ":8080" (every
  // interface) or a host name; port 0 picks a free port.
  Server(std::string addr, HandlerPtr handler, ServerOptions options = {});
  // Stops at once: requests still running are abandoned when they return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; the bind error at once, ErrServerClosed once Shutdown has begun.
  Error Listen();
  // Serves on the listener (opening it first if needed) until Shutdown begins, then gives
  // ErrServerClosed. A listen error is returned at once.
  Error Serve();
  Error ListenAndServe() { return Serve(); }

  // Closes the listener and the idle connections and waits until the requests in progress are
  // answered and their connections closed. Gives ctx's error if ctx ends first.
  Error Shutdown(const Context& ctx);

  // The port the listener is bound to; 0 before Listen.
  int Port() const;
  // How the connections reach the kernel: "io_uring" or "epoll"; and when io_uring was asked
  // for and could not be had, why (the kernel's refusal).
  struct IoInfo {
    std::string path;
    std::string refused;
  };
  IoInfo Io() const;

  // The connections accepted since the server was made, and those open now (accepted and not
  // yet closed), for whoever reports on the server.
  struct ConnectionCounts {
    std::uint64_t accepted = 0;
    std::int64_t open = 0;
  };
  ConnectionCounts Counts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit (once per process).
void RaiseOpenFileLimit();

}  // namespace platform::http

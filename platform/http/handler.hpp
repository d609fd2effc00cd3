// The HTTP handler model.
//
// A Handler serves one Request through a ResponseWriter. The writer sends status 200 on the
// first Write unless WriteHeader came first, sniffs the content type from the first bytes when
// the handler set none, and gives Content-Length when the handler finished in one piece. The
// Request keeps the raw request-target, the decoded and the raw path, the raw query, headers,
// the body and a context that ends when the client goes away. Handlers run concurrently; a
// Request and its ResponseWriter belong to one request task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/wire.hpp"

namespace platform::http {

// The request as parsed (method, request_uri, url, proto_major and proto_minor, header, host,
// body, close), and what the server adds. A server parses each request on a connection into
// the same Request, which its handlers get.
class Request : public ParsedRequest {
 public:
  std::string remote_addr;  // "ip:port" of the peer
  // When the read that brought the first byte of the request's head returned, and when the
  // server called its handler (both zero for requests that did not come from a server). From
  // received on, the request's time includes its wait behind the requests before it on the
  // connection and for the I/O thread, as a client sees it.
  std::chrono::steady_clock::time_point received{};
  std::chrono::steady_clock::time_point started{};

  // What makes a server's request context when it is first asked for: most handlers never ask,
  // and the 404 path of bench/http/run.sh shows what a context made for each request costs.
  // The context it makes carries cancellation only: no span and no values.
  class ContextMaker {
   public:
    virtual platform::Context MakeContext() = 0;

   protected:
    ~ContextMaker() = default;
  };

  const platform::Context& Context() const {
    if (maker_ != nullptr) ctx_ = std::exchange(maker_, nullptr)->MakeContext();
    return ctx_;
  }
  // The context when it has been made or set, else null: a look that makes none. One still to
  // be made would carry no span or values.
  const platform::Context* ContextIfMade() const { return maker_ != nullptr ? nullptr : &ctx_; }
  void SetContext(platform::Context ctx) {
    ctx_ = std::move(ctx);
    maker_ = nullptr;
  }
  // The context comes from maker when first asked for. REQUIRES: maker outlives the request's
  // handling and gives the same context however often it is asked.
  void SetContextMaker(ContextMaker* maker) {
    ctx_ = platform::Context();
    maker_ = maker;
  }

 private:
  mutable platform::Context ctx_;
  mutable ContextMaker* maker_ = nullptr;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the status is sent have no effect.
  virtual platform::http::Header& Header() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes (WriteHeader(200) first if needed); gives how many were taken, fewer
  // than data.size() only when the connection failed.
  virtual std::size_t Write(std::string_view data) = 0;
  // Like Write, for bytes that stay valid and unchanged until the process ends (compiled-in
  // files, pages rendered once at start): the server may send them from where they lie instead
  // of copying them.
  virtual std::size_t WriteStatic(std::string_view data) { return Write(data); }

  // How far the response has gone, for wrappers that measure it: the status sent (0 while none
  // is) and the body bytes taken, kept up to date for as long as the writer lives. A writer
  // that keeps no such count gives null, and the wrapper counts on the way through instead.
  struct Progress {
    int status = 0;
    std::uint64_t body_bytes = 0;
  };
  virtual const Progress* Sent() const { return nullptr; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFn = std::function<void(ResponseWriter&, Request&)>;

// A handler that calls fn.
HandlerPtr HandlerFunc(HandlerFn fn);

// Replies with text and code: content type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", body text + "\n".
void WriteError(ResponseWriter& w, std::string_view text, int code);
// Replies 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Replies with a redirect to url (relative urls resolved against the request path).
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

}  // namespace platform::http

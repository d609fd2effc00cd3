// Test support: an in-memory ResponseWriter and a request builder, for serving a handler
// without a connection. Not thread-safe; one recorder per request.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/handler.hpp"

namespace platform::http {

class ResponseRecorder : public ResponseWriter {
 public:
  platform::http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (status != 0) return;
    status = code;
    header_after_status = header_;
  }
  std::size_t Write(std::string_view data) override {
    if (status == 0) WriteHeader(200);
    body.append(data);
    return data.size();
  }

  int status = 0;  // 0 until the handler answered
  std::string body;
  // The headers as they were when the status was written.
  platform::http::Header header_after_status;

 private:
  platform::http::Header header_;
};

// A request for method and target ("/a%20b?x=1") as the server would build it.
inline Request NewRequest(std::string_view method, std::string_view target,
                          std::string_view host = "example.com") {
  Request r;
  r.method = std::string(method);
  r.request_uri = std::string(target);
  r.host = std::string(host);
  if (!ParseRequestTarget(target, r.url)) r.url.path = r.url.raw_path = std::string(target);
  return r;
}

// What a request served through a middleware got, and whether it reached the handler behind.
struct Served {
  ResponseRecorder w;
  bool reached = false;
};

// Serves a request of method for "/nothing/matches" with the given header fields through the
// middleware that wrap puts around a handler answering 200 and noting that it was reached.
inline Served ServeThrough(const std::function<HandlerPtr(HandlerPtr)>& wrap,
                           std::string_view method,
                           std::initializer_list<std::pair<const char*, const char*>> headers) {
  Served s;
  HandlerPtr h = wrap(HandlerFunc([&s](ResponseWriter& w, Request&) {
    s.reached = true;
    w.WriteHeader(200);
  }));
  Request r = NewRequest(method, "/nothing/matches");
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  h->ServeHTTP(s.w, r);
  return s;
}

}  // namespace platform::http

// The HTTP handler model.
//
// A Handler serves one Request through a ResponseWriter. The writer sends status 200 on the
// first Write unless WriteHeader came first, sniffs the content type from the first bytes when
// the handler set none, and gives Content-Length when the handler finished in one piece. The
// Request keeps the raw request-target, the decoded and the raw path, the raw query, headers,
// the body and a context that ends when the client goes away. Handlers run concurrently; a
// Request and its ResponseWriter belong to one request task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"

namespace platform::http {

// Header fields in arrival order; names compare without regard to case. Set and Add store the
// canonical form of the name ("content-type" becomes "Content-Type").
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of key, or empty.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with value.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<Field>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type"; names with bytes outside the token set stay unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Decoded query parameters in order.
class Values {
 public:
  // The first value of key, or empty.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=x%20y" ("+" is a blank, "%XX" an escape); malformed pairs are skipped.
Values ParseQuery(std::string_view raw_query);
// Percent-decodes a path ("+" stays "+"); false when an escape is malformed.
bool UnescapePath(std::string_view in, std::string& out);
// Percent-encodes a decoded path for use in a URL or Location header.
std::string EscapePath(std::string_view path);

struct URL {
  std::string path;       // decoded path
  std::string raw_path;   // the path exactly as sent (still percent-encoded)
  std::string raw_query;  // after "?", without it; empty when none
  // The query values, parsed on each call.
  Values Query() const { return ParseQuery(raw_query); }
};

class Request {
 public:
  std::string method;       // "GET"
  std::string request_uri;  // the request-target exactly as sent: "/mailadm/clicked?n=2"
  URL url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;         // from the Host header
  std::string body;         // the whole request body
  std::string remote_addr;  // "ip:port" of the peer
  bool close = false;       // the connection closes after this request

  const platform::Context& Context() const { return ctx_; }
  void SetContext(platform::Context ctx) { ctx_ = std::move(ctx); }

 private:
  platform::Context ctx_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the status is sent have no effect.
  virtual Header& Header() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes (WriteHeader(200) first if needed); gives how many were taken, fewer
  // than data.size() only when the connection failed.
  virtual std::size_t Write(std::string_view data) = 0;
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

// The reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int code);

// Replies with text and code: content type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", body text + "\n".
void WriteError(ResponseWriter& w, std::string_view text, int code);
// Replies 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Replies with a redirect to url (relative urls resolved against the request path).
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// The MIME type of data by the WHATWG sniffing rules ("text/html; charset=utf-8", "image/png",
// "application/octet-stream", ...). Looks at most at the first 512 bytes.
std::string DetectContentType(std::string_view data);

}  // namespace platform::http

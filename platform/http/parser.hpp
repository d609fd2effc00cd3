// The request parser of the server: bytes in, requests out, no I/O.
//
// A RequestParser reads one request at a time from whatever bytes the connection has; the
// caller hands it more data until the request is complete or an error status is known, then
// calls Reset for the next request on the same connection. Limits: the request line and header
// block together may take kMaxHeaderBytes, a body kMaxBodyBytes. One parser belongs to one
// connection; it is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/wire.hpp"

namespace platform::http {

inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{10} << 20;

// A request as read from the wire, checked and split up.
struct ParsedRequest {
  std::string method;
  std::string target;  // the request-target exactly as sent
  URL url;
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;
  std::string body;
  bool close = false;            // the connection closes after this request
  bool expect_continue = false;  // the client waits for "100 Continue" before its body
};

class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses from data and gives how many bytes were used; call again with the unused rest plus
  // new bytes. Stops after the header block, so the caller can answer "Expect: 100-continue".
  std::size_t Put(std::string_view data);
  // The peer closed its side.
  void PutEof();

  bool Started() const { return started_; }
  bool HeaderDone() const;
  bool Done() const;
  // 0 while all is well; else the status to answer with before closing: 400 (malformed),
  // 413 (body too large), 417 (unknown expectation), 431 (header block too large),
  // 501 (unknown transfer coding) or 505 (not HTTP/1.x).
  int ErrorStatus() const { return error_; }

  // The request. REQUIRES: HeaderDone() for the head, Done() for the body.
  ParsedRequest& Request() { return req_; }
  // Starts over for the next request on the connection.
  void Reset();

 private:
  class Impl;
  void Check();

  std::unique_ptr<Impl> impl_;
  ParsedRequest req_;
  bool started_ = false;
  bool checked_ = false;
  int error_ = 0;
};

}  // namespace platform::http

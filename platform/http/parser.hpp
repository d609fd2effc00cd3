// The request parser of the server: bytes in, requests out, no I/O.
//
// A RequestParser reads one request at a time from whatever bytes the connection has; the
// caller hands it more data until the request is complete or an error status is known, then
// calls Reset for the next request on the same connection. The caller always hands over every
// byte not yet used, from the first unused one on.
//
// The syntax is HTTP/1.1's message syntax taken strictly: lines end in CRLF (a bare LF or CR is
// malformed), the request line has exactly two single blanks, field lines have no blank before
// the colon and no line folding, chunk-size lines have blanks only around their extensions'
// ";" and "=", and the body's length comes from Content-Length or from the
// chunked coding alone. Limits: the request line, the header fields and the trailer section
// together take at most kMaxHeaderBytes, and at most kMaxHeaderFields fields are kept, so the
// memory a request holds stays within a small multiple of what it sent; a chunk-size line with
// its extensions takes at most kMaxChunkLineBytes; a body at most kMaxBodyBytes. Trailer fields
// are read and dropped: they never join the request's header fields. One parser belongs to one
// connection; it is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/wire.hpp"

namespace platform::http {

inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxChunkLineBytes = 1024;
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{10} << 20;

// A request as read from the wire, checked and split up.
struct ParsedRequest {
  std::string method;       // "GET"
  std::string request_uri;  // the request-target exactly as sent: "/mailadm/clicked?n=2"
  URL url;
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;              // from the Host header, or from an absolute request-target
  std::string body;              // the whole request body
  bool close = false;            // the connection closes after this request
  bool expect_continue = false;  // the client waits for "100 Continue" before its body
};

class RequestParser {
 public:
  // Parses into *into, which outlives the parser: its head is whole once HeaderDone(), its body
  // once Done(). A connection hands over the request its handlers get, so a request is never
  // moved from one place to another.
  explicit RequestParser(ParsedRequest& into) : req_(into) {}
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses from data and gives how many bytes were used; call again with the unused rest plus
  // new bytes. Stops after the header block, so the caller can answer "Expect: 100-continue".
  std::size_t Put(std::string_view data);
  // The peer closed its side.
  void PutEof();

  bool Started() const { return started_; }
  bool HeaderDone() const { return error_ == 0 && state_ > State::kFields; }
  bool Done() const { return error_ == 0 && state_ == State::kDone; }
  // 0 while all is well; else the status to answer with before closing: 400 (malformed),
  // 413 (body too large), 417 (an expectation other than a sole "100-continue"), 431 (header
  // block too large), 501 (an unknown transfer coding, or CONNECT: this server opens no
  // tunnels) or 505 (not HTTP/1.x).
  int ErrorStatus() const { return error_; }
  // The body's announced length (Content-Length), 0 for none or a chunked one.
  std::uint64_t Declared() const { return declared_; }
  // The bytes of the request line, fields and trailer parsed so far.
  std::size_t HeadBytes() const { return head_bytes_; }

  // Empties the request and starts over for the next one on the connection. The room of a
  // large request is given back, so a connection waiting for its next request holds little.
  void Reset();

 private:
  enum class State {
    kLine,       // the request line (empty lines before it are skipped)
    kFields,     // header field lines up to the empty line
    kBody,       // body_left_ more bytes of a Content-Length body
    kChunkSize,  // a chunk-size line
    kChunkData,  // body_left_ more bytes of a chunk
    kChunkEnd,   // the CRLF after a chunk's data
    kTrailer,    // trailer field lines up to the empty line
    kDone,
  };

  // The next whole line of data from used on, without its CRLF, into *line; false when it has
  // not all arrived (or is malformed: see error_). limit bounds the line with its CRLF;
  // over_status is the answer when it is passed.
  bool NextLine(std::string_view data, std::size_t& used, std::size_t limit, int over_status,
                std::string_view* line);
  bool ParseRequestLine(std::string_view line);
  // Checks a field line and splits it; false (with error_ set) when malformed.
  bool SplitField(std::string_view line, std::string_view* name, std::string_view* value);
  void AppendBody(std::string_view data);
  // Checks the head once it is complete, fills the derived fields and picks the body's
  // framing.
  void Check();
  void Fail(int status) { error_ = status; }

  ParsedRequest& req_;
  State state_ = State::kLine;
  bool started_ = false;
  int error_ = 0;
  std::size_t head_bytes_ = 0;  // request line, fields and trailer so far, with their CRLFs
  std::size_t scanned_ = 0;     // bytes of an unfinished line already known to hold no LF
  std::uint64_t body_left_ = 0;
  std::uint64_t declared_ = 0;  // the Content-Length, 0 for chunked bodies
};

}  // namespace platform::http

// The server's ResponseWriter: the framing of one answer, with no socket of its own.
//
// A Response buffers the body up to kBodyBuffer and, after the handler, gives the head and the
// body to send (Content-Length). A larger body is streamed as the handler writes: chunked, or
// close-delimited for HTTP/1.0. Streamed bytes go to an Output that takes what it can without
// ever waiting; what it does not take stays buffered and is sent after the handler, so a peer
// that reads slowly or never costs only its own answer's bytes. A body given whole to
// WriteStatic is not copied: it is sent from where it lies, at any size. One Response belongs
// to one request and the thread running its handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

// Bodies up to this size are sent in one piece with Content-Length; beyond it the answer is
// streamed while the handler still writes.
inline constexpr std::size_t kBodyBuffer = 64 << 10;

// Where streamed bytes go.
class Output {
 public:
  virtual ~Output() = default;
  // Takes a prefix of data without waiting: how many bytes, or -1 when the peer is gone.
  virtual std::ptrdiff_t TrySend(std::string_view data) = 0;
};

// The buffers answers are built in, reused from one answer to the next (a server's I/O thread
// has one; an answer the socket did not take whole moves to its connection's).
struct ResponseRoom {
  Header header;
  std::string head;
  std::string body;
  // Gives back the room of an answer much larger than usual.
  void Trim();
};

// The whole answer the server writes itself when it cannot read a request (status 400, 413,
// 417, 431, 501 or 505, as the parser reports it) and then closes: a plain-text body
// "<status> <reason>" with its Content-Length, Date and "Connection: close". An answer to HEAD
// (head set) carries the same header lines and no body.
std::string OwnAnswer(int status, bool head);
// The body bytes of an answer OwnAnswer made.
std::size_t OwnAnswerBodyBytes(std::string_view answer);

class Response final : public ResponseWriter {
 public:
  // closing, when set, tells whether the server is stopping (answers then close their
  // connection).
  Response(ResponseRoom& room, Output& out, const Request& r,
           const std::atomic<bool>* closing = nullptr);

  platform::http::Header& Header() override { return wrote_header_ ? discard_ : room_.header; }
  void WriteHeader(int code) override;
  std::size_t Write(std::string_view data) override;
  std::size_t WriteStatic(std::string_view data) override;
  const Progress* Sent() const override { return &sent_; }

  // After the handler: completes the answer and gives whether the connection must close
  // afterwards. Head() and Body() are then what is left to send, in that order.
  bool Finish();
  std::string_view Head() const { return room_.head; }
  std::string_view Body() const;
  // Whether Body() is process-lifetime bytes given to WriteStatic.
  bool BodyIsStatic() const { return !static_body_.empty(); }

 private:
  // Builds the status line and header block into room_.head. complete: the whole body is
  // known.
  void BuildHead(bool complete);
  // Sends the status first if needed and trims data to the declared Content-Length; false
  // when nothing of it may be written.
  bool Accept(std::string_view& data);
  // Appends data to the streamed bytes, framed.
  void Frame(std::string_view data);
  // Hands the streamed bytes to the output, as many as it takes.
  void Flush();
  bool Closing() const { return closing_ && closing_->load(std::memory_order_relaxed); }

  ResponseRoom& room_;
  Output& out_;
  const std::atomic<bool>* closing_;
  platform::http::Header discard_;
  bool wrote_header_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  const bool head_request_;
  const bool http10_;
  bool close_;
  std::optional<std::uint64_t> declared_;
  Progress sent_;                 // the status once chosen, the body bytes taken
  std::string_view static_body_;  // the whole body, when it came in one WriteStatic call
  std::size_t flushed_ = 0;       // streamed bytes at the front of room_.body already sent
};

}  // namespace platform::http

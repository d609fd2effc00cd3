#include "platform/http/response.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/http/date.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

// A body of at most this many bytes is sent in one buffer with the head.
constexpr std::size_t kJoinedBody = 1024;

bool BodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Writes an answer's head through one pointer into room sized once and not zeroed first: a
// head is some twenty small pieces, and std::string::append checks and copies each on its own
// (a tenth of the program's instructions per request on the 404 path of bench/http/run.sh,
// under callgrind).
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : at_(at) {}
  char* End() const { return at_; }
  HeadWriter& operator<<(std::string_view s) {
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
    return *this;
  }
  HeadWriter& operator<<(std::uint64_t n) {
    at_ = std::to_chars(at_, at_ + 20, n).ptr;
    return *this;
  }

 private:
  char* at_;
};

void AppendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, end);
}

}  // namespace

std::string OwnAnswer(int status, bool head) {
  std::string_view reason = StatusText(status);
  if (reason.empty()) reason = "status code";
  std::string body = std::to_string(status);
  body.append(" ").append(reason);
  std::string out = "HTTP/1.1 " + body;
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ").append(DateNow());
  out.append("\r\nContent-Length: ");
  AppendNumber(out, body.size());
  out.append("\r\nConnection: close\r\n\r\n");
  if (!head) out += body;
  return out;
}

std::size_t OwnAnswerBodyBytes(std::string_view answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : answer.size() - end - 4;
}

void ResponseRoom::Trim() {
  if (body.capacity() > kBodyBuffer * 2) std::string().swap(body);
  if (head.capacity() > kBodyBuffer) std::string().swap(head);
  if (header.Fields().size() > 64) header = platform::http::Header();
}

Response::Response(ResponseRoom& room, Output& out, const Request& r,
                   const std::atomic<bool>* closing)
    : room_(room),
      out_(out),
      closing_(closing),
      head_request_(std::string_view(r.method) == "HEAD"),
      http10_(r.proto_minor == 0),
      close_(r.close) {
  room_.header.Clear();
  room_.head.clear();
  room_.body.clear();
}

void Response::WriteHeader(int code) {
  if (wrote_header_) {
    log::Println("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 100 || code > 999) {
    log::Println("http: invalid WriteHeader code", code);
    code = 500;
  }
  // Informational answers other than the final one are not relayed.
  if (code >= 100 && code <= 199 && code != 101) return;
  sent_.status = code;
  wrote_header_ = true;
  if (std::string_view cl = room_.header.Get("Content-Length"); !cl.empty()) {
    text::ParsedUint n = text::ParseUint(cl, UINT64_MAX);
    if (n.status == text::ParseStatus::kOk) declared_ = n.value;
  }
}

std::size_t Response::Write(std::string_view data) {
  if (!Accept(data)) return 0;
  std::string& body = room_.body;
  if (!static_body_.empty()) {
    // More follows the process-lifetime bytes: from here on the body is buffered.
    body.assign(head_request_ ? static_body_.substr(0, 512) : static_body_);
    static_body_ = {};
  }
  if (head_request_) {
    // Nothing is sent; keep just enough to sniff the type.
    if (body.size() < 512) body.append(data.substr(0, 512 - body.size()));
    return data.size();
  }
  if (streaming_) {
    Frame(data);
    if (body.size() - flushed_ >= kBodyBuffer) Flush();
    return failed_ ? 0 : data.size();
  }
  body.append(data);
  if (body.size() > kBodyBuffer) {
    // From here on the answer is streamed: the head, then the body so far, framed.
    streaming_ = true;
    BuildHead(false);
    std::string so_far = std::move(body);
    body = std::move(room_.head);
    room_.head.clear();
    Frame(so_far);
    Flush();
    if (failed_) return 0;
  }
  return data.size();
}

std::size_t Response::WriteStatic(std::string_view data) {
  if (streaming_ || !static_body_.empty() || !room_.body.empty()) return Write(data);
  if (!Accept(data)) return 0;
  static_body_ = data;  // sent from where it lies, after the head
  return data.size();
}

std::string_view Response::Body() const {
  if (!static_body_.empty()) return static_body_;
  return std::string_view(room_.body).substr(flushed_);
}

bool Response::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (!streaming_) {
    BuildHead(true);
    if (head_request_ || !BodyAllowed(sent_.status)) {
      room_.body.clear();
      static_body_ = {};
    } else if (Body().size() <= kJoinedBody) {
      // A small body goes out in the head's buffer: the kernel takes one buffer in a plain
      // send for less than a head and a body gathered (bench/http/send.sh).
      room_.head.append(Body());
      room_.body.clear();
      static_body_ = {};
    }
  } else if (chunked_ && !failed_) {
    room_.body.append("0\r\n\r\n");
  }
  if (declared_ && sent_.body_bytes < *declared_ && !head_request_ && BodyAllowed(sent_.status)) {
    close_ = true;  // the body fell short of its Content-Length: the framing is broken
  }
  return close_ || failed_;
}

void Response::BuildHead(bool complete) {
  const platform::http::Header& header = room_.header;
  if (Closing()) close_ = true;
  bool has_body = BodyAllowed(sent_.status);

  // Names are canonical in a Header: plain comparisons find the ones that matter here.
  auto passed_on = [has_body](std::string_view k) {
    return k != "Connection" && k != "Transfer-Encoding" && (has_body || k != "Content-Length");
  };
  bool seen_connection = false;
  bool has_type = false;
  bool has_date = false;
  std::size_t size = 0;
  for (const auto& [name, v] : header.Fields()) {
    std::string_view k = name;  // compared by length first, unlike std::string with a literal
    if (k == "Connection" && !seen_connection) {
      seen_connection = true;
      if (v == "close") close_ = true;
    }
    if (!passed_on(k)) continue;
    has_type = has_type || k == "Content-Type";
    has_date = has_date || k == "Date";
    size += k.size() + v.size() + 4;
  }
  std::string_view text = StatusText(sent_.status);
  if (text.empty()) text = "status code";
  std::string_view type;
  if (has_body && !has_type && !Body().empty()) type = DetectContentType(Body());
  std::string_view date = has_date ? std::string_view() : DateNow();
  bool length = false;
  bool chunked = false;
  if (has_body && !declared_) {
    if (complete && (!head_request_ || sent_.body_bytes > 0)) {
      length = true;
    } else if (!complete && !http10_) {
      chunked = chunked_ = true;
    } else if (!complete) {
      close_ = true;  // HTTP/1.0 without a length: the end of the body is the close
    }
  }

  // At most: the status line, the fields, the lines added here (the longest fixed one is
  // "Transfer-Encoding: chunked", a number has at most 20 digits) and the blank line.
  std::size_t most = 32 + text.size() + size + type.size() + date.size() + 6 * 40;
  room_.head.resize_and_overwrite(most, [&](char* start, std::size_t) {
    HeadWriter h(start);
    h << (http10_ ? "HTTP/1.0 " : "HTTP/1.1 ") << static_cast<std::uint64_t>(sent_.status) << " "
      << text << "\r\n";
    for (const auto& [k, v] : header.Fields()) {
      if (passed_on(k)) h << k << ": " << v << "\r\n";
    }
    if (!type.empty()) h << "Content-Type: " << type << "\r\n";
    if (!date.empty()) h << "Date: " << date << "\r\n";
    if (length) h << "Content-Length: " << sent_.body_bytes << "\r\n";
    if (chunked) h << "Transfer-Encoding: chunked\r\n";
    if (close_) {
      if (!http10_) h << "Connection: close\r\n";
    } else if (http10_) {
      h << "Connection: keep-alive\r\n";
    }
    h << "\r\n";
    return static_cast<std::size_t>(h.End() - start);
  });
}

bool Response::Accept(std::string_view& data) {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) return false;
  if (!BodyAllowed(sent_.status)) return false;
  if (declared_ && sent_.body_bytes + data.size() > *declared_) {
    data = data.substr(0, static_cast<std::size_t>(*declared_ - sent_.body_bytes));
  }
  sent_.body_bytes += data.size();
  return true;
}

void Response::Frame(std::string_view data) {
  if (data.empty()) return;
  std::string& body = room_.body;
  if (chunked_) {
    AppendNumber(body, data.size(), 16);
    body.append("\r\n").append(data).append("\r\n");
  } else {
    body.append(data);
  }
}

void Response::Flush() {
  std::string& body = room_.body;
  while (flushed_ < body.size()) {
    std::ptrdiff_t n = out_.TrySend(std::string_view(body).substr(flushed_));
    if (n < 0) {
      // The peer is gone: nothing more is kept for it.
      failed_ = true;
      body.clear();
      flushed_ = 0;
      return;
    }
    if (n == 0) break;
    flushed_ += static_cast<std::size_t>(n);
  }
  if (flushed_ == body.size()) {
    body.clear();
    flushed_ = 0;
  } else if (flushed_ >= kBodyBuffer && flushed_ * 2 >= body.size()) {
    body.erase(0, flushed_);
    flushed_ = 0;
  }
}

}  // namespace platform::http

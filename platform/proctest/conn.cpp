/*
 * A TCP client that collects received bytes in one buffer and cuts HTTP/1.1 responses from its
 * front. Fill does the receiving; Read and ReadUntilClose turn their time-out into a single
 * deadline and call it until they have what they need. Bytes after a response of known length stay
 * buffered for the next Read, so one connection can yield several responses. WaitListening and Get
 * use short-lived connections to 127.0.0.1.
 */
#include "platform/proctest/conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/text/text.hpp"

namespace platform::proctest {

std::string Response::Header(std::string_view name) const {
  std::string want = text::AsciiStrToLower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

Conn::Conn(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // a4 and a6 are two views of ss, and the family is set once the text has parsed as that kind of
  // address. Names are not resolved: a host that is neither literal leaves fd_ at -1.
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    return;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the test process. send may take only part of data; the loop sends the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Conn::FillResult Conn::Fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out afresh on each pass, so an interrupted recv does not extend the deadline. The
    // cast truncates, so less than 1 ms left counts as a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return FillResult::kTimeout;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return FillResult::kTimeout;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset or another socket error counts as closed too, not just an orderly end.
    if (n <= 0) return FillResult::kClosed;
    buf_.append(tmp, static_cast<size_t>(n));
    return FillResult::kData;
  }
}

std::optional<Response> Conn::Read(std::chrono::milliseconds timeout, bool head) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  // Nothing is taken from buf_ until the blank line is there, so a Read that times out in this
  // loop can be repeated.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (Fill(deadline) != FillResult::kData) return std::nullopt;
  }
  Response r;
  std::string head_block = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head_block.find("\r\n");
  r.status_line = head_block.substr(0, line_end);
  // "HTTP/1.1 " is 9 characters and the code takes 3 more, hence 12: "HTTP/1.1 204 X" gives 204. A
  // shorter line leaves status at 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  // A block with only a status line holds no CRLF; pos then starts at the end and the loop is
  // skipped.
  size_t pos = line_end == std::string::npos ? head_block.size() : line_end + 2;
  while (pos < head_block.size()) {
    size_t e = head_block.find("\r\n", pos);
    if (e == std::string::npos) e = head_block.size();
    std::string line = head_block.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string_view value = text::TrimBlanks(std::string_view(line).substr(colon + 1));
      r.headers.emplace_back(text::AsciiStrToLower(line.substr(0, colon)), std::string(value));
    }
    pos = e + 2;
  }
  // These responses end at the blank line even when they state a length, so waiting for a body
  // would run into the deadline.
  bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) return r;
  if (text::AsciiStrToLower(r.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (Fill(deadline) != FillResult::kData) return std::nullopt;
      }
      // A chunk is a size line and its data, each followed by CRLF. For "5\r\nhello\r\n" le is 1,
      // so 1 + 2 + 5 + 2 = 10 bytes are needed. strtoul stops at the first character that is no
      // hex digit, which skips an extension after ";".
      size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      while (buf_.size() < le + 2 + size + 2) {
        if (Fill(deadline) != FillResult::kData) return std::nullopt;
      }
      r.body.append(buf_, le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
    return r;
  }
  std::string cl = r.Header("content-length");
  if (!cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    while (buf_.size() < n) {
      if (Fill(deadline) != FillResult::kData) return std::nullopt;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // No length: the body runs to the end of the connection.
  while (Fill(deadline) == FillResult::kData) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

bool Conn::ReadUntilClose(std::chrono::milliseconds timeout, std::string* out) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    switch (Fill(deadline)) {
      case FillResult::kData:
        continue;
      case FillResult::kClosed:
        // Bytes left over from an earlier Read are still in buf_ and come first.
        if (out) *out = buf_;
        return true;
      case FillResult::kTimeout:
        return false;
    }
  }
}

void Conn::Reset() {
  // Lingering for zero seconds makes close send a reset. fd_ then goes back to -1 so that the
  // destructor does not close the same number again.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

bool WaitListening(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The probe is a temporary and closes at once, so the server sees an extra connection that
    // sends nothing.
    if (Conn("127.0.0.1", port).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<Response> Get(int port, const std::string& path, std::chrono::milliseconds timeout) {
  Conn c("127.0.0.1", port);
  if (!c.ok()) return std::nullopt;
  if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  return c.Read(timeout);
}

}  // namespace platform::proctest

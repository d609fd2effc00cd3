// Test support: a raw TCP client for talking HTTP/1.1 byte by byte to a server on loopback.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proctest {

struct Response {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first value of a header (name in any case), or empty.
  std::string Header(std::string_view name) const;
};

class Conn {
 public:
  // Connects to host:port (IPv4 or IPv6 literal); ok() is false when that failed.
  Conn(const std::string& host, int port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Reads one response (Content-Length or chunked body; a HEAD response has none).
  std::optional<Response> Read(std::chrono::milliseconds timeout, bool head = false);
  // Reads until the peer closes; true when it closed within the time-out.
  bool ReadUntilClose(std::chrono::milliseconds timeout, std::string* out = nullptr);
  // Closes with a reset instead of an orderly shutdown.
  void Reset();
  int fd() const { return fd_; }

 private:
  enum class FillResult { kData, kClosed, kTimeout };
  // Appends what arrives before the deadline to buf_.
  FillResult Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// Waits until 127.0.0.1:port accepts connections (the service logs "Listen on" just before its
// listener opens); false on time-out.
bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One request on a fresh connection: "GET path HTTP/1.1" with Host and Connection: close.
std::optional<Response> Get(int port, const std::string& path,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace platform::proctest

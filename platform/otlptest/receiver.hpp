// Test support: a small HTTP/1.1 listener on 127.0.0.1 (or ::1) that stands in for an OTLP
// collector. It reads each request with the server's request parser (platform/http/parser.hpp),
// records it and answers with the next scripted reply (200 once the script is used up); a
// malformed request is answered with the parser's status and the connection closed. One
// connection at a time; keep-alive is honoured. Safe to query from the test thread while it
// runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::otel {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it had arrived
};

struct ScriptedReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  bool hang_up = false;  // close the connection after this reply, without saying so
};

class Receiver {
 public:
  // On ::1 when ipv6 is set.
  explicit Receiver(bool ipv6 = false);
  ~Receiver();
  // 0 when the listener could not be opened (no IPv6 loopback, say).
  int port() const { return port_; }
  void Script(std::vector<ScriptedReply> replies);
  std::vector<ReceivedRequest> Requests();
  // Connections accepted so far.
  int Connections();
  // Waits until at least n requests arrived; false on time-out.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout);

 private:
  void Serve();
  // Serves the requests of one accepted connection until it closes or the receiver stops.
  void ServeConnection(int c);
  bool Stopping();
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptedReply> script_;
  std::vector<ReceivedRequest> requests_;
  int connections_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::otel

/*
 * A small HTTP/1.1 server on the loopback address that records each request and answers from a
 * script. The constructor binds the socket and starts one thread running Serve, which handles one
 * connection at a time and keeps it open for further requests. Callers and that thread share the
 * script, the recorded requests, the connection count and the stop flag under mu_. The destructor
 * sets the flag, joins the thread and then closes the listening socket.
 */
#include "platform/otel/receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/text/text.hpp"

namespace platform::otel {

Receiver::Receiver(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads the choice back
  // below.
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // Set only when bind, listen and getsockname all succeeded, and before the thread starts, so
    // Serve can read it without the lock.
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  thread_ = std::thread([this] { Serve(); });
}

// The lock is released before the join, because Serve needs mu_ to see the flag. The socket is
// closed only after the join, so the thread cannot poll a descriptor that has been closed.
Receiver::~Receiver() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  thread_.join();
  ::close(fd_);
}

// Replaces replies not yet used. Once the script runs out, requests get a default-constructed
// reply.
void Receiver::Script(std::vector<ScriptedReply> replies) {
  std::lock_guard l(mu_);
  script_.assign(replies.begin(), replies.end());
}

std::vector<ReceivedRequest> Receiver::Requests() {
  std::lock_guard l(mu_);
  return requests_;
}

int Receiver::Connections() {
  std::lock_guard l(mu_);
  return connections_;
}

// Returns true at once if n requests have already arrived, and false if the timeout passes first.
// The count includes all requests since construction.
bool Receiver::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

namespace {

// Waits for fd to become readable, giving up every 50 ms to let the caller check for stop.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or socket error also makes poll return a positive number; the read that follows then
  // reports the end of the connection.
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace

void Receiver::Serve() {
  while (true) {
    {
      std::lock_guard l(mu_);
      if (stop_) return;
    }
    if (port_ == 0 || !Readable(fd_)) {
      // Without a port there is nothing to accept. Polling no descriptors is a 50 ms sleep, which
      // keeps the loop from spinning until stop is set.
      if (port_ == 0) ::poll(nullptr, 0, 50);
      continue;
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    {
      std::lock_guard l(mu_);
      ++connections_;
    }
    // Lives as long as the connection: bytes read beyond one request stay here and begin the next.
    std::string buf;
    bool open = true;
    while (open) {
      // Appends what the peer sent; false once it has closed.
      auto read_more = [&]() {
        char tmp[65536];
        ssize_t n = ::read(c, tmp, sizeof tmp);
        // Zero is an orderly close and a negative count an error; both end the connection.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
      };
      // Read one request: head, then Content-Length bytes.
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        {
          std::lock_guard l(mu_);
          if (stop_) break;
        }
        if (!Readable(c)) continue;
        if (!read_more()) {
          open = false;
          break;
        }
      }
      // Two ways lead here: the peer closed, or stop was set. In the second case open is still
      // true, so the missing head end has to be tested too.
      if (!open || head_end == std::string::npos) break;
      ReceivedRequest req;
      req.at = std::chrono::steady_clock::now();
      std::string head = buf.substr(0, head_end);
      auto line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "POST /v1/traces HTTP/1.1" the blanks are at 4 and 15, so the target is the 15 - 4 - 1
      // = 10 characters from index 5.
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string_view v = text::TrimBlanks(std::string_view(h).substr(colon + 1));
          // Names are stored in lower case, so lookups must use lower case as well. A repeated
          // header keeps its last value.
          req.headers[text::AsciiStrToLower(h.substr(0, colon))] = std::string(v);
        }
        pos = e + 2;
      }
      // Without a Content-Length the body is taken as empty; chunked bodies are not decoded.
      std::size_t want = req.headers.count("content-length")
                             ? std::strtoul(req.headers["content-length"].c_str(), nullptr, 10)
                             : 0;
      buf.erase(0, head_end + 4);
      while (buf.size() < want) {
        if (!Readable(c)) continue;
        if (!read_more()) {
          open = false;
          break;
        }
      }
      if (!open) break;
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      ScriptedReply reply;
      {
        std::lock_guard l(mu_);
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        }
        // Recorded before the reply is written, so a client that has its answer can rely on
        // Requests already containing the request.
        requests_.push_back(std::move(req));
      }
      cv_.notify_all();
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                        " X\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "\r\n" + reply.body;
      // A reply with hang_up closes the connection after it is sent; otherwise the loop waits for
      // the next request on it.
      if (::write(c, out.data(), out.size()) < 0 || reply.hang_up) open = false;
    }
    ::close(c);
  }
}

}  // namespace platform::otel

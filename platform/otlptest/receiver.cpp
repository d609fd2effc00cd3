/*
 * A background thread polls the listening socket, accepts one client and answers its requests
 * until that connection ends, then goes back for the next. Each request is parsed, then stored and
 * paired with the front of the reply script under one mutex; waiters are woken and the reply is
 * written after that. Calls from the test take the same mutex to reach the requests, the script
 * and the connection count. The destructor raises the stop flag, which the thread checks between
 * polls, and joins before it closes the listener.
 */
#include "platform/otlptest/receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/http/parser.hpp"
#include "platform/text/text.hpp"

namespace platform::otel {

Receiver::Receiver(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
  // The port in addr is still 0, so bind picks a free one and getsockname writes it back into
  // addr. A failure at any step leaves port_ at 0, which Serve takes as having no listener.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  // Started last, so that fd_ and port_ are set before Serve reads them without the lock.
  thread_ = std::thread([this] { Serve(); });
}

Receiver::~Receiver() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  // mu_ has to be free here, because the thread takes it to see stop_.
  thread_.join();
  ::close(fd_);
}

void Receiver::Script(std::vector<ScriptedReply> replies) {
  std::lock_guard l(mu_);
  // Replaces whatever is left of an earlier script.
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

bool Receiver::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // The predicate is tested before the first sleep, so requests that came earlier count.
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

namespace {

// Waits for fd to become readable, giving up every 50 ms to let the caller check for stop.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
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
      // Without a listener the thread idles in 50 ms steps until it is stopped, rather than
      // spinning.
      if (port_ == 0) ::poll(nullptr, 0, 50);
      continue;
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    {
      std::lock_guard l(mu_);
      ++connections_;
    }
    ServeConnection(c);
    ::close(c);
  }
}

bool Receiver::Stopping() {
  std::lock_guard l(mu_);
  return stop_;
}

void Receiver::ServeConnection(int c) {
  std::string buf;  // bytes read and not parsed yet
  http::ParsedRequest parsed;
  http::RequestParser parser(parsed);
  while (true) {
    // One request, whole: the parser takes what has come, and more is read while it needs it.
    while (!parser.Done() && parser.ErrorStatus() == 0) {
      if (Stopping()) return;
      std::size_t used = parser.Put(buf);
      buf.erase(0, used);
      // While the parser makes progress it is asked again; the socket is read only once it can use
      // nothing more of buf.
      if (used > 0) continue;
      if (!Readable(c)) continue;
      char tmp[65536];
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return;  // closed, between requests or within one
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    if (parser.ErrorStatus() != 0) {
      std::string out = "HTTP/1.1 " + std::to_string(parser.ErrorStatus()) +
                        " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, out.data(), out.size());
      return;
    }
    ReceivedRequest req;
    req.at = std::chrono::steady_clock::now();
    req.method = parsed.method;
    req.target = parsed.request_uri;
    for (const auto& [name, value] : parsed.header.Fields())
      req.headers[text::AsciiStrToLower(name)] = std::string(value);
    req.body = std::move(parsed.body);
    bool close = parsed.close;
    parser.Reset();

    ScriptedReply reply;
    {
      std::lock_guard l(mu_);
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      }
      // Recorded before the reply is written, so a client that has its answer will find its
      // request in Requests().
      requests_.push_back(std::move(req));
    }
    cv_.notify_all();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + reply.body;
    if (::write(c, out.data(), out.size()) < 0 || reply.hang_up || close) return;
  }
}

}  // namespace platform::otel

#include "platform/http/listen.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/setting/setting.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The first descriptor the service manager passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// The sockets passed in by the service manager that no listener has taken yet.
struct Passed {
  std::mutex mu;
  std::vector<int> fds;
  int count = 0;  // as passed, taken ones included
};

// Reads LISTEN_PID and LISTEN_FDS once, as sd_listen_fds(3) describes: they count only when
// LISTEN_PID names this process. The descriptors are made close-on-exec.
Passed& PassedSockets() {
  static Passed* passed = [] {
    auto* p = new Passed;
    // A value that is no number is warned of and taken as unset, as every setting is.
    std::optional<std::uint64_t> owner = setting::Uint({"LISTEN_PID"}, 1, UINT32_MAX);
    std::optional<std::uint64_t> n = setting::Uint({"LISTEN_FDS"}, 0, 4096);
    if (!owner || !n || *owner != static_cast<std::uint64_t>(::getpid())) return p;
    p->count = static_cast<int>(*n);
    for (int fd = kFirstPassedFd; fd < kFirstPassedFd + p->count; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) continue;
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      p->fds.push_back(fd);
    }
    return p;
  }();
  return *passed;
}

// The local address of fd when it is a listening TCP socket.
std::optional<tcp::endpoint> ListeningTcp(int fd) {
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    return std::nullopt;
  }
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) {
    return std::nullopt;
  }
  sockaddr_storage sa{};
  len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  tcp::endpoint ep;
  if (sa.ss_family == AF_INET) {
    std::memcpy(ep.data(), &sa, sizeof(sockaddr_in));
  } else if (sa.ss_family == AF_INET6) {
    std::memcpy(ep.data(), &sa, sizeof(sockaddr_in6));
  } else {
    return std::nullopt;
  }
  return ep;
}

std::string Text(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Whether a passed socket listening on have serves the address asked for: the same port
// (any, for port 0), and the same address; for a wildcard address ("[::]", "0.0.0.0", or the
// host left out) any wildcard one, since a host without IPv6 gets IPv4's.
bool Serves(const tcp::endpoint& have, const tcp::endpoint& want) {
  if (want.port() != 0 && have.port() != want.port()) return false;
  if (want.address().is_unspecified()) return have.address().is_unspecified();
  return have.address() == want.address();
}

}  // namespace

Error OpenListener(asio::io_context& io, const std::string& addr,
                   std::optional<tcp::acceptor>* out) {
  auto fail = [&addr](std::string_view what, const error_code& ec) {
    return Error::New("listen tcp " + addr + ": " + std::string(what) + ": " + ec.message());
  };
  std::optional<text::HostPort> hp = text::SplitHostPort(addr);
  if (!hp || hp->host.find_first_of("[]") != std::string_view::npos) {
    return Error::New("listen tcp: address " + addr + ": too many colons in address");
  }
  if (!hp->has_port) return Error::New("listen tcp: address " + addr + ": missing port in address");
  std::string host(hp->host);
  std::string service(hp->port);
  // The resolver takes a numeric port modulo 65536: 99999 would bind 34463. A name ("http")
  // is the resolver's to look up.
  if (!service.empty() && service.find_first_not_of("0123456789") == std::string::npos &&
      text::ParseUint(service, 65535).status != text::ParseStatus::kOk) {
    return Error::New("listen tcp: address " + addr + ": invalid port");
  }

  // Resolve to one endpoint; no host means every interface (IPv6 and IPv4 together).
  tcp::endpoint ep;
  bool dual_stack = false;
  error_code ec;
  tcp::resolver resolver(io);
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  if (host.empty()) {
    auto results = resolver.resolve(tcp::v6(), "::", service, flags, ec);
    if (ec) return fail("lookup", ec);
    ep = results.begin()->endpoint();
    dual_stack = true;
  } else {
    auto results = resolver.resolve(host, service, flags, ec);
    if (ec || results.empty()) return fail("lookup", ec);
    ep = results.begin()->endpoint();
  }

  // Sockets passed in by the service manager: one for this address is served as it is.
  Passed& passed = PassedSockets();
  {
    std::lock_guard lock(passed.mu);
    if (passed.count > 0) {
      std::string seen;
      for (auto it = passed.fds.begin(); it != passed.fds.end(); ++it) {
        std::optional<tcp::endpoint> have = ListeningTcp(*it);
        if (!have) continue;
        seen += (seen.empty() ? "" : ", ") + Text(*have);
        if (!Serves(*have, ep)) continue;
        tcp::acceptor a(io);
        if (a.assign(have->protocol(), *it, ec); ec) return fail("socket", ec);
        log::Println("http: serving the listening socket " + Text(*have) +
                     " passed in by the service manager (descriptor " + std::to_string(*it) +
                     ") instead of binding " + addr);
        passed.fds.erase(it);
        out->emplace(std::move(a));
        return {};
      }
      return Error::New("listen tcp " + addr +
                        ": no socket for this address among those the service manager passed (" +
                        (seen.empty() ? "none left that listens" : "listening: " + seen) + ")");
    }
  }

  tcp::acceptor a(io);
  if (a.open(ep.protocol(), ec); ec) {
    if (!dual_stack) return fail("socket", ec);
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    dual_stack = false;
    if (a.open(ep.protocol(), ec); ec) return fail("socket", ec);
  }
  if (dual_stack) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return fail("bind", ec);
  if (a.listen(tcp::socket::max_listen_connections, ec); ec) return fail("listen", ec);
  out->emplace(std::move(a));
  return {};
}

}  // namespace platform::http

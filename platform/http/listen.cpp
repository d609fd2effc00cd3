#include "platform/http/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include "platform/text/text.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

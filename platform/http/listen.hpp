// The server's listening socket: "host:port" forms parsed and opened.
//
// OpenListener accepts "[::]:8080", "127.0.0.1:9090", "[::1]:9090", ":8080" (every interface,
// IPv6 and IPv4 together, or every IPv4 interface where the host has no IPv6) and host names;
// port 0 picks a free port. Errors read as "listen tcp <addr>: <step>: <reason>". Safe to call
// from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "platform/errors/errors.hpp"

namespace platform::http {

// Opens, binds and listens on addr; *out holds the acceptor on success.
Error OpenListener(boost::asio::io_context& io, const std::string& addr,
                   std::optional<boost::asio::ip::tcp::acceptor>* out);

}  // namespace platform::http

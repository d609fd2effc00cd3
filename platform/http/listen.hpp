// The server's listening socket: "host:port" forms parsed and opened, or taken over from the
// service manager.
//
// OpenListener accepts "[::]:8080", "127.0.0.1:9090", "[::1]:9090", ":8080" (every interface,
// IPv6 and IPv4 together, or every IPv4 interface where the host has no IPv6) and host names;
// port 0 picks a free port. Errors read as "listen tcp <addr>: <step>: <reason>". Safe to call
// from any thread.
//
// Sockets passed in by the service manager (systemd socket activation, sd_listen_fds(3)): when
// LISTEN_PID is this process's id, LISTEN_FDS listening sockets start at descriptor 3. A
// listening TCP socket among them whose local address is the one asked for (the same port;
// for a wildcard address, any wildcard address) is served instead of binding one, and
// the log says so; each is taken once. With such sockets passed but none for the address
// asked for, opening fails rather than bind beside them. Without the variables (or with
// another process's id in LISTEN_PID) the socket is bound as ever.
//
// SO_REUSEPORT is not set on a socket of our own: it would let a second process on the same
// port start beside the first unnoticed and share its connections, and a process that stops
// resets the connections still waiting in its own accept queue. A restart that refuses nobody
// comes from a socket the service manager holds across the restart.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "platform/errors/errors.hpp"

namespace platform::http {

// Opens, binds and listens on addr, or takes the matching socket the service manager passed
// in; *out holds the acceptor on success.
Error OpenListener(boost::asio::io_context& io, const std::string& addr,
                   std::optional<boost::asio::ip::tcp::acceptor>* out);

}  // namespace platform::http

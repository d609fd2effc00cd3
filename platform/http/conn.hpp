// One connection of the server: reads requests, parses them, calls the handler and writes the
// answers in order (keep-alive, pipelining, HTTP/1.0, chunked request bodies,
// "Expect: 100-continue").
//
// A Connection is one coroutine on one I/O context; its handler runs on that context's thread.
// Every socket call it makes is non-blocking: a peer that does not read holds only its own
// connection's answer, never a thread. The live connections are listed in a Connections hub,
// through which the server stops them (CloseIfIdle, CloseNow) and ends the requests of peers
// that went away (CheckPeer); those calls are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/context/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

class Connection;

// What the connections of one server share.
struct Connections {
  explicit Connections(HandlerPtr h) : handler(std::move(h)) {}

  const HandlerPtr handler;
  std::atomic<bool> shutting{false};  // a stop has begun

  std::mutex mu;
  std::condition_variable cv;              // notified when the last connection goes
  std::unordered_set<Connection*> live;    // guarded by mu
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Connections& hub, boost::asio::ip::tcp::socket sock);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::awaitable<void> Run();

  // Closes the connection if it waits for a request (or for the rest of a request's head).
  void CloseIfIdle();
  // Closes the connection whatever it is doing and ends its request's context.
  void CloseNow();
  // Closes the connection if it waits for a request (or the rest of a head); gives whether it
  // did. For making room when descriptors run short.
  bool Evict();
  // Since when (steady clock, ns) the connection waits for its current request: the end of the
  // last answer, or the connection's start.
  std::int64_t WaitingSince() const { return waiting_since_.load(std::memory_order_relaxed); }
  // Ends the context of the running request, if any.
  void CancelRequest();
  // Ends the request's context when its handler has run since before cutoff (steady clock,
  // ns) and the peer has closed the connection meanwhile.
  void CheckPeer(std::int64_t cutoff);

 private:
  class SocketOutput;
  enum class Next { kRequest, kClose, kLinger };

  boost::asio::awaitable<Next> ReadRequest();
  // Calls the handler for the parsed request and sends the answer; gives whether the
  // connection must close afterwards.
  boost::asio::awaitable<bool> Serve();
  boost::asio::awaitable<bool> Send(std::string_view head, std::string_view body = {},
                                    int flags = 0);
  // After a send failed with err: waits for room when the socket was only full; false when
  // the connection failed.
  boost::asio::awaitable<bool> AwaitRoom(int err);
  // Sends head, then len bytes of file from offset.
  boost::asio::awaitable<bool> SendFile(std::string_view head, int file, off_t offset,
                                        std::size_t len);
  boost::asio::awaitable<void> Linger();
  // Marks the connection idle; false when the server is shutting down.
  bool SetIdle(bool idle);
  // Whether the server closed the connection (a stop, or room made for others).
  bool ClosedByServer();
  void CloseSocket();

  Connections& hub_;
  boost::asio::ip::tcp::socket sock_;
  const int fd_;
  RequestParser parser_;
  std::string pending_;  // bytes received and not yet parsed
  char inbuf_[256];      // small reads land here first
  Request req_;
  ResponseRoom room_;  // the answers' buffers, reused

  // When the running handler started (steady clock, ns), 0 outside handlers; read by the
  // server's watchdog.
  std::atomic<std::int64_t> handler_since_{0};
  std::atomic<std::int64_t> waiting_since_{0};

  std::mutex mu_;  // guards idle_, fd_closed_ and cancel_ against the server's calls
  bool idle_ = false;
  bool fd_closed_ = false;
  bool evicted_ = false;
  CancelFunc cancel_;
  const std::string remote_;
};

}  // namespace platform::http

// One connection of the server: reads requests, parses them, calls the handler and writes the
// answers in order (keep-alive, pipelining, HTTP/1.0, chunked request bodies,
// "Expect: 100-continue").
//
// A Connection is one coroutine on one I/O context; its handler runs on that context's thread.
// Every socket call it makes is non-blocking: a peer that does not read holds only its own
// connection's answer, never a thread. While it waits for a request it holds only its socket
// and a place in its context's ParkingLot; the buffers, the parser, the reactor's registration
// and the coroutine come with the first byte. The live connections are listed in a Connections hub,
// through which the server stops them (CloseIfIdle, CloseNow) and ends the requests of peers
// that went away (CheckPeer); those calls are safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

class Connection;

// The live connections, linked through the connections themselves (an idle connection's
// memory is counted in bytes).
class ConnectionList {
 public:
  class Iterator {
   public:
    explicit Iterator(Connection* c) : c_(c) {}
    Connection* operator*() const { return c_; }
    Iterator& operator++();
    bool operator!=(const Iterator& o) const { return c_ != o.c_; }

   private:
    Connection* c_;
  };
  void Insert(Connection* c);
  void Erase(Connection* c);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Iterator begin() const { return Iterator(head_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  Connection* head_ = nullptr;
  std::size_t size_ = 0;
};

// What the connections of one server share.
struct Connections {
  explicit Connections(HandlerPtr h) : handler(std::move(h)) {}

  const HandlerPtr handler;
  std::atomic<bool> shutting{false};  // a stop has begun

  // Set when a connection gave back a large buffer; the server then hands the free memory
  // back to the system once things are quiet (malloc keeps it otherwise).
  std::atomic<bool> released_large{false};

  std::mutex mu;
  std::condition_variable cv;  // notified when the last connection goes
  ConnectionList live;         // guarded by mu
};

// The sockets of one I/O context that wait for a request, in an epoll set of their own: a
// waiting connection costs the reactor nothing (no registration, no pending operation). Used on
// its context's thread only.
class ParkingLot {
 public:
  // REQUIRES: io outlives the lot.
  explicit ParkingLot(boost::asio::io_context& io);
  ParkingLot(const ParkingLot&) = delete;
  ParkingLot& operator=(const ParkingLot&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Where the thread's connections build their answers, one at a time. Reused for every
  // answer it stays in the cache, where a room for each connection would be fetched again for
  // each request (with 64 connections, callgrind's cache simulation counts a fifth fewer
  // first-level data misses per request). An answer the socket did not take whole moves to its
  // connection.
  ResponseRoom& Room() { return room_; }
  // Watches fd until it can be read (or is closed), then calls c->Wake(); once only. again:
  // fd was added before. False when the set refused it.
  bool Add(Connection* c, int fd, bool again);
  // Stops watching, so that the context can run out of work.
  void Close();

 private:
  void Wait();

  boost::asio::io_context& io_;
  boost::asio::posix::stream_descriptor set_;  // the epoll set
  ResponseRoom room_;
};

// A lock of one byte for the few loads and stores a connection shares with the server's
// calls; held only for moments, so waiting spins and yields.
class TinyLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A socket bound to one I/O context (smaller than one with a polymorphic executor).
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;

  // Takes fd, a connected non-blocking TCP socket of the given family (AF_INET or AF_INET6).
  Connection(Connections& hub, ParkingLot& lot, int fd, int family);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins waiting for the first request. REQUIRES: owned by a shared_ptr; on the lot's
  // thread.
  void Start();
  // Called by the lot when the parked socket has something to read.
  void Wake();

  // Closes the connection if it waits for a request (or for the rest of a request's head).
  void CloseIfIdle();
  // Closes the connection whatever it is doing and ends its request's context.
  void CloseNow();
  // Closes the connection if it waits for a request (or the rest of a head); gives whether it
  // did. For making room when descriptors run short.
  bool Evict();
  // Whether it waits for a request (or the rest of a head).
  bool Idle();
  // Since when (steady clock, ns) the connection waits for its current request: the end of the
  // last answer, or the connection's start.
  std::int64_t WaitingSince() const { return waiting_since_.load(std::memory_order_relaxed); }
  // Ends the context of the running request, if any.
  void CancelRequest();
  // Gives up the reference a parked connection holds on itself, for a server whose I/O threads
  // have ended. REQUIRES: no I/O thread runs.
  std::shared_ptr<Connection> TakeParked() { return std::move(parked_self_); }
  // Makes a connection that has waited for its next request since before cutoff (steady
  // clock, ns) with its buffers and coroutine at hand give them up and wait holding little.
  void Park(std::int64_t cutoff);
  // Ends the request's context when its handler has run since before cutoff (steady clock,
  // ns) and the peer has closed the connection meanwhile.
  void CheckPeer(std::int64_t cutoff);

 private:
  class SocketOutput;
  // Where reading a request stands: one is at hand, more bytes are to be parsed or waited
  // for, or the connection closes (after lingering, when it sent an error answer) or parks.
  enum class Next { kRequest, kMore, kClose, kLinger, kPark };

  // What a connection holds only while it reads a request or answers one.
  struct Busy final : Request::ContextMaker {
    Busy(boost::asio::io_context& io, Connection& c) : sock(io), conn(c) {}
    // The running request's context, made when its handler first asks for it; registered
    // with the connection so that the server can end it.
    platform::Context MakeContext() override;
    Socket sock;  // registered with the reactor
    Connection& conn;
    Request req;
    RequestParser parser{req};  // parses into req
    std::string pending;        // bytes received and not yet parsed
    char inbuf[256];            // small reads land here first
    ResponseRoom room;          // an answer still to send, with its buffers
    platform::Context ctx;      // the running request's, once made
    bool ctx_made = false;
    CancelFunc cancel;  // ends it
    // The bytes of room its buffers hold.
    std::size_t Held();
  };
  // Frees the Busy state, noting in the hub when it was large. The socket stays open.
  void Release();
  // Tells the hub when the Busy state holds enough room for giving memory back to be worth it.
  void NoteLargeRoom();

  // Parks the connection until the peer sends something, then serves.
  void WaitForRequest();
  // Serves requests until none is left at hand; gives whether to wait for more (false: the
  // connection is closed).
  boost::asio::awaitable<bool> Serve();
  // Parses the bytes at hand: fresh ones just read into inbuf when none were pending, else the
  // pending ones. What the parser leaves of fresh bytes is kept in pending.
  void ParseAtHand(std::string_view fresh);
  // Takes what a read into inbuf gave: kMore to parse on (fresh set when the bytes are still
  // in inbuf), or how the connection ends. idle: the connection waited as idle.
  Next TakeRead(boost::system::error_code ec, std::size_t got, bool idle, std::string_view& fresh);
  // Answers a malformed request with status; the connection then closes.
  boost::asio::awaitable<void> AnswerMalformed(int status);
  // What of an answer the socket did not take at once.
  struct Unsent {
    std::string_view head, body;
    int err = 0;    // what stopped the first send
    int file = -1;  // the body lies in this file, at offset, and is still to send
    off_t offset = 0;
    bool Any() const { return err != 0 || file >= 0; }
  };
  // Calls the handler for the parsed request and sends what the socket takes of the answer
  // (most answers go whole, with no coroutine of their own); gives whether the connection
  // must close afterwards.
  bool Answer(Unsent& unsent);
  // Sends the rest; false when the connection failed.
  boost::asio::awaitable<bool> SendUnsent(Unsent unsent);
  // Gives back an answer's room once it is sent.
  void EndAnswer();
  // Gives back room's buffers when they grew much larger than usual.
  void TrimRoom(ResponseRoom& room);
  // Sends what the socket takes at once of head, then body, and leaves both holding the rest;
  // gives 0 when all went, else the errno that stopped it (EAGAIN: the socket is full).
  int SendSome(std::string_view& head, std::string_view& body, int flags = 0);
  boost::asio::awaitable<bool> Send(std::string_view head, std::string_view body = {},
                                    int flags = 0);
  // After a send failed with err: waits for room when the socket was only full; false when
  // the connection failed.
  boost::asio::awaitable<bool> AwaitRoom(int err);
  // Sends head, then len bytes of file from offset.
  boost::asio::awaitable<bool> SendFile(std::string_view head, int file, off_t offset,
                                        std::size_t len);
  boost::asio::awaitable<void> Linger();
  // Marks the connection idle; false when the server is shutting down. ready: it waits for a
  // new request with its buffers at hand (nothing of one received yet).
  bool SetIdle(bool idle, bool ready = false);
  // Whether Park asked the waiting read to end; clears the request. The next SetIdle(true)
  // clears one that came too late.
  bool TakeParkRequest();
  // Whether the server closed the connection (a stop, or room made for others).
  bool ClosedByServer();
  void CloseSocket();

  Connections& hub_;
  friend class ConnectionList;
  ParkingLot& lot_;
  std::unique_ptr<Busy> busy_;               // while reading or answering
  std::shared_ptr<Connection> parked_self_;  // keeps it while parked
  const int fd_;

  // When the running handler started (steady clock, ns), 0 outside handlers; read by the
  // server's watchdog.
  std::atomic<std::int64_t> handler_since_{0};
  std::atomic<std::int64_t> waiting_since_{0};

  Connection* prev_ = nullptr;  // in the hub's list, guarded by its mutex
  Connection* next_ = nullptr;
  TinyLock mu_;  // guards idle_, fd_closed_, evicted_ and cancel_ against the server's calls
  bool idle_ = false;
  bool fd_closed_ = false;
  bool evicted_ = false;
  bool ready_ = false;     // idle with its buffers and coroutine at hand
  bool parking_ = false;   // Park asked the waiting read to end
  bool answered_ = false;  // has answered a request; owned by the connection's thread
  bool in_lot_ = false;    // fd is in the lot's set; owned by the connection's thread
  const bool v6_;
  CancelFunc* cancel_ = nullptr;  // the running request's, in busy_
};

}  // namespace platform::http

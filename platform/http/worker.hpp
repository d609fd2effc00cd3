// What the connections of one server share, and the I/O thread that owns a set of them.
//
// A Worker is one I/O context with its connections. Only its own thread touches them: it
// starts them, ticks their deadlines, sheds them when descriptors run short and closes them
// on a stop. Other threads never reach a connection; they post to its worker (Post) and the
// worker acts when its thread gets to it. The one exception is RunningRequest, the handler the
// worker's thread is running: while it blocks the thread, the server's watchdog ends its
// context when its peer has gone, and a stop that runs out of time ends it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/context/context.hpp"
#include "platform/http/conn_list.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/parking_lot.hpp"
#include "platform/http/response.hpp"
#include "platform/http/ring.hpp"
#include "platform/http/running_request.hpp"
#include "platform/http/server_options.hpp"

namespace platform::http {

class Connection;

// What every connection of a server shares: the handler, the stop, the bound on request bytes
// held in memory, and the count of live connections. Safe from any thread.
struct ServerShared {
  ServerShared(HandlerPtr h, const ServerOptions& o)
      : handler(std::move(h)),
        deadlines(o.deadlines),
        request_budget(o.request_budget),
        own_answers(o.own_answers),
        every_answer(o.every_answer) {}

  const HandlerPtr handler;
  const Deadlines deadlines;
  // Request bytes (heads and bodies in flight, a body counted at its announced length as soon
  // as its head is whole) that all connections together may hold; a request that would pass it
  // is answered 503.
  const std::size_t request_budget;
  std::atomic<std::int64_t> request_bytes{0};
  // Told of the answers (ServerOptions); null when nobody listens.
  const std::shared_ptr<AnswerObserver> own_answers;
  const std::shared_ptr<AnswerObserver> every_answer;

  std::atomic<bool> shutting{false};  // a stop has begun
  // Set when a connection gave back a large buffer; the server then hands the free memory
  // back to the system once things are quiet (malloc keeps it otherwise).
  std::atomic<bool> released_large{false};

  // The live connections (made and not yet destroyed).
  std::mutex mu;
  std::condition_variable cv;  // notified when the last connection goes
  std::size_t live = 0;        // guarded by mu
  std::size_t Live() {
    std::lock_guard lock(mu);
    return live;
  }
};

class Worker {
 public:
  // How often the deadlines are looked at.
  static constexpr auto kTick = std::chrono::milliseconds(100);
  // How long a stop leaves a new connection to send its first request.
  static constexpr auto kNewConnectionGrace = std::chrono::milliseconds(1000);

  // With ring, its connections go through an io_uring instance of its own (ring.hpp), and the
  // worker's thread waits in it; otherwise through io's reactor (epoll) and a parking lot.
  // Throws std::system_error when the ring cannot be set up.
  Worker(ServerShared& shared, boost::asio::io_context& io, bool ring);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ServerShared& shared() { return shared_; }
  boost::asio::io_context& io() { return io_; }
  // The lot of the parked, or the ring: one of the two is there.
  ParkingLot& lot() { return *lot_; }
  Ring* ring() { return ring_.get(); }
  RunningRequest& running() { return running_; }
  // Where this thread's connections build their answers, one at a time. Reused for every
  // answer it stays in the cache, where a room for each connection would be fetched again for
  // each request (with 64 connections, callgrind's cache simulation counts a fifth fewer
  // first-level data misses per request). An answer the socket did not take whole moves to its
  // connection.
  ResponseRoom& Room() { return room_; }
  // The ticks since the worker began: the clock of every deadline.
  std::uint64_t Now() const { return ticks_; }
  std::uint64_t Ticks(std::chrono::milliseconds d) const;

  // On the worker's thread: its connections move between the list of the parked and that of
  // those holding buffers (which the tick looks at).
  ConnectionList& List(bool parked) { return parked ? parked_ : active_; }

  // The worker's thread: runs its context until it runs out of work or is stopped.
  void Run();
  // From any thread: ends the worker's wait, so that it sees its context stopped.
  void Interrupt();

  // Keeps a closed connection until the ring has finished with it (ring only).
  void Hold(std::shared_ptr<Connection> c);
  void Unhold(Connection* c);

  // From any thread: each is carried out on the worker's thread.
  void Post(std::function<void()> step);
  // Closes up to n of the connections that wait on their peer, longest waiting first.
  void Shed(std::size_t n);
  // Closes the connections that have no request in progress; the others close after their
  // answer. A new connection that has not sent its first request is left kNewConnectionGrace
  // to send it (the server asks again until none is left).
  void StopIdle();
  // Closes every connection now.
  void CloseAll();
  // Stops the tick and the lot, so that the context can run out of work.
  void Close();
  // Gives up the references parked connections hold on themselves, and the held ones.
  // REQUIRES: the worker's thread has ended.
  void DropParked();

 private:
  void Tick();
  // Ticks again after kTick (epoll; the ring's loop keeps its own time).
  void ScheduleTick();
  // The ring's loop: runs what is ready, then enters the ring once for everything queued.
  void RunRing();
  // Tells each connection of list the event pick gives it, if any, in order (a connection
  // may leave the list, or go).
  template <typename Pick>
  void Tell(ConnectionList& list, Pick pick);

  ServerShared& shared_;
  boost::asio::io_context& io_;
  std::unique_ptr<Ring> ring_;
  // With the ring, nothing of the context's reactor is made, so that running the context
  // costs no system call of its own.
  std::optional<ParkingLot> lot_;
  std::optional<boost::asio::steady_timer> timer_;
  // Keeps the ring's loop going until Close (parked connections are no work of the context).
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      ring_work_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> held_;
  ResponseRoom room_;
  RunningRequest running_;
  std::uint64_t ticks_ = 1;
  ConnectionList active_;  // holding buffers: waiting in steady use, reading or answering
  ConnectionList parked_;  // in the lot, oldest first
  bool closed_ = false;
  bool ring_enabled_ = false;
};

}  // namespace platform::http

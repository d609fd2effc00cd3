// One connection of the server: reads requests, parses them, calls the handler and writes the
// answers in order (keep-alive, pipelining, HTTP/1.0, chunked request bodies,
// "Expect: 100-continue").
//
// A Connection belongs to one Worker (worker.hpp) and is touched only on that worker's thread:
// its state (conn_state.hpp), its socket and its buffers have that one owner. While it waits
// for a request it holds only its socket and a place in the worker's ParkingLot; the buffers,
// the parser, the reactor's registration and the coroutine come with the first byte. What
// other threads want of it (a stop, room for new clients) reaches it through its worker, whose
// thread tells it the event (Tell); an event that does not apply to its state does nothing.
//
// The work is split by concern: conn.cpp holds the life cycle (states, parking, closing),
// conn_read.cpp reading and parsing a request, conn_send.cpp answering and sending, and
// conn_ring.cpp the other way to the kernel: where the worker has an io_uring instance
// (ring.hpp), reads, sends and waits for room are queued in it and finish as its completions
// come, and a parked connection waits in a read the kernel gives a buffer only when bytes
// arrive. Everything else is the same on both ways.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/context/context.hpp"
#include "platform/http/conn_state.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/response.hpp"
#include "platform/http/ring.hpp"

namespace platform::http {

class Worker;
class ConnectionList;
struct ServerShared;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A socket bound to one I/O context (smaller than one with a polymorphic executor).
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;

  // Takes fd, a connected non-blocking TCP socket of the given family (AF_INET or AF_INET6).
  // Counts itself live in the worker's server at once; joins the worker's lists in Start.
  Connection(Worker& worker, int fd, int family);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins waiting for the first request. REQUIRES: owned by a shared_ptr; on the worker's
  // thread.
  void Start();
  // Called by the lot when the parked socket has something to read.
  void Wake();
  // Tells the connection an event from outside its own reading and writing (kPark, kEvict,
  // kStop, kDeadline). A connection waiting in a read or a send is woken to act on it.
  void Tell(ConnEvent event);

  ConnState state() const { return state_; }
  // Whether a Tell acts now: it waits in the lot, or in a read or a send. (Otherwise its code
  // runs, or is about to, and looks at its state itself.)
  bool Listening() const { return parked_self_ != nullptr || in_wait_; }
  // The worker tick since which it waits in its state (for deadlines and shedding): when it
  // parked or began to wait, the first byte of a head, the last progress of a body or an
  // answer.
  std::uint64_t Since() const { return since_; }
  // The worker tick it started on, and whether it has answered a request.
  std::uint64_t Born() const { return born_; }
  bool Answered() const { return answered_; }
  // Gives up the reference a parked connection holds on itself, and the coroutine waiting for
  // the ring (destroyed with its context), for a server whose I/O threads have ended.
  // REQUIRES: no I/O thread runs.
  std::shared_ptr<Connection> TakeParked();
  // Hands a completion of the worker's ring to the connection that queued it.
  static void RingDone(const Ring::Completion& c);

 private:
  friend class ConnectionList;
  // Where reading a request stands: more to read, or the connection closes (after lingering
  // on a 408) or parks.
  enum class Read { kMore, kClose, kLinger, kRelease };
  // What the bytes at hand gave: nothing whole yet, a request, one to refuse, or a head
  // whose body follows.
  enum class Parsed { kWait, kRequest, kRefuse, kHead };
  // What of an answer the socket did not take at once.
  struct Unsent {
    std::string_view head, body;
    int err = 0;    // what stopped the first send
    int file = -1;  // the body lies in this file, at offset, and is still to send
    off_t offset = 0;
    bool ring = false;  // all of it goes through the ring
    bool Any() const { return err != 0 || file >= 0 || ring; }
  };
  // The connection's operations in the ring: its tag is its address with the kind in the low
  // bits. At most one of each is queued at a time.
  enum RingOp : std::uint64_t { kRingRecv = 2, kRingOut = 3 };  // kRingOut: a send, or room
  static constexpr std::uint64_t kRingOpBits = 7;
  using ReadResult = std::tuple<boost::system::error_code, std::size_t>;
  struct Busy;

  // Life cycle (conn.cpp).
  // Moves to the state the table gives for event and returns the effect.
  ConnEffect Apply(ConnEvent event);
  // Waits parked for a request, holding only the socket.
  void Park();
  // Moves to the worker's list of the parked, or of those holding buffers.
  void Relist(bool parked);
  // Makes the busy state (buffers, parser, socket registration); false when it failed and
  // the connection closed.
  bool TakeBuffers();
  // Frees the busy state; the socket stays open.
  void Release();
  void Close();
  // Marks the start of a wait, or progress in one, for the deadlines.
  void Progress();
  // Counts what the connection holds of request bytes in the server's budget; false when
  // the budget is passed and the connection holds more than a small request needs.
  bool Account();
  // Serves requests until none is left at hand, starting with first bytes already in the
  // small buffer; gives whether to park afterwards (false: the connection is closed).
  boost::asio::awaitable<bool> Serve(std::size_t first);
  // Runs Serve on the worker's context, holding the connection until it ends.
  void Spawn(std::shared_ptr<Connection> self, std::size_t first);
  // Starts the wait of a parked connection; false when it could not.
  bool Listen();
  // Ends the read or send the coroutine waits in (it sees operation_aborted).
  void CancelWait();
  // Moves the state on once an answer went (sent) or failed; gives whether the connection
  // closes now (close: the answer asked for it).
  bool AfterAnswer(bool sent, bool close);

  // Reading (conn_read.cpp).
  // Parses what is at hand and moves the state on; status: the answer for kRefuse.
  Parsed ParseNext(std::string_view& fresh, int& status);
  // Takes what a read gave (sets fresh when the bytes are still in inbuf).
  Read AfterRead(boost::system::error_code ec, std::size_t got, std::string_view& fresh);
  // Parses the bytes at hand: fresh ones just read into inbuf when none were pending, else the
  // pending ones. What the parser leaves of fresh bytes is kept in pending.
  void ParseAtHand(std::string_view fresh);
  // Takes what a read into inbuf gave; sets fresh when the bytes are still in inbuf.
  void TakeBytes(std::size_t got, std::string_view& fresh);
  // After the head: answers 100 Continue or an over-budget body; false when the connection is
  // to close after the answer already given.
  boost::asio::awaitable<bool> OnHead();
  // Reads what the peer still sends after an error answer until the end or the deadline.
  boost::asio::awaitable<void> Linger();
  // Waits in a read the worker may wake; gives the event it saw (kBytes with got set, kEnd,
  // kReset, or the event told meanwhile).
  boost::asio::awaitable<ConnEvent> AwaitBytes(std::size_t& got);
  // Reads what arrives: got bytes into the small buffer, or (the ring's larger reads) into
  // pending with got 0.
  boost::asio::awaitable<ReadResult> ReadSome();

  // The ring (conn_ring.cpp).
  std::uint64_t Tag(RingOp op) const { return reinterpret_cast<std::uintptr_t>(this) | op; }
  // Queues the connection's read in the ring.
  void RingRecv(Ring& ring);
  // Waits for the completion of the operation just queued.
  boost::asio::awaitable<ReadResult> RingWait();
  void OnRing(RingOp op, const Ring::Completion& c);
  // Takes the bytes a ring read gave; gives how many went into the small buffer.
  std::size_t PlaceBytes(std::string_view bytes);
  // Sends head, then body, through the ring; false when the connection failed or was told to
  // stop.
  boost::asio::awaitable<bool> RingSend(std::string_view head, std::string_view body, int flags);

  // Answering (conn_send.cpp).
  // Calls the handler for the parsed request and sends what the socket takes of the answer
  // (most answers go whole, with no coroutine of their own); gives whether the connection
  // must close afterwards.
  bool Answer(Unsent& unsent);
  // Runs the handler into w, with its context registered with the worker.
  bool CallHandler(ResponseWriter& w, Request& r);
  // Keeps what the socket did not take, moving the buffers to the connection.
  void KeepUnsent(Response& w, ResponseRoom& room, Unsent& unsent);
  // Sends the rest; false when the connection failed or timed out.
  boost::asio::awaitable<bool> SendUnsent(Unsent unsent);
  // Answers status itself (the request is refused: kMalformed), then lingers; the connection
  // closes after it.
  boost::asio::awaitable<void> AnswerError(int status);
  // Sends what the socket takes at once of a 408 answer (the connection closes after it).
  void SendTimeout();
  // Sends what the socket takes at once of head, then body, and leaves both holding the rest;
  // gives 0 when all went, else the errno that stopped it (EAGAIN: the socket is full).
  int SendSome(std::string_view& head, std::string_view& body, int flags = 0);
  boost::asio::awaitable<bool> Send(std::string_view head, std::string_view body = {},
                                    int flags = 0);
  // After a send failed with err: waits for room when the socket was only full; false when
  // the connection failed or was told to close.
  boost::asio::awaitable<bool> AwaitRoom(int err);
  // Sends head, then len bytes of file from offset.
  boost::asio::awaitable<bool> SendFile(std::string_view head, int file, off_t offset,
                                        std::size_t len);
  // Gives back room's buffers when they grew much larger than usual.
  void TrimRoom(ResponseRoom& room);
  // The peer's "ip:port", noted in the request the first time it is asked for.
  const std::string& Peer();
  // Tells the server's observers (ServerOptions) of the answer just written for the request
  // at hand: status with body_bytes of body, own when the server wrote it itself.
  void Report(int status, std::uint64_t body_bytes, bool own);

  Worker& worker_;
  // The server's, which outlives every connection (a worker may go before the connections
  // that suspended coroutines still hold, at a server's teardown).
  ServerShared& shared_;
  std::unique_ptr<Busy> busy_;               // while reading or answering
  std::shared_ptr<Connection> parked_self_;  // keeps it while parked
  const int fd_;
  const bool v6_;
  ConnState state_ = ConnState::kParked;
  // An event told while the coroutine waited; it acts on it when its wait ends.
  ConnEvent told_ = ConnEvent::kReadable;
  bool has_told_ = false;
  bool in_wait_ = false;   // the coroutine waits in a read or a send that Tell may end
  bool listed_ = false;    // in one of the worker's lists (parked_ tells which)
  bool parked_ = false;    // in the worker's list of the parked
  bool in_lot_ = false;    // fd was added to the lot's set
  bool answered_ = false;  // has answered a request
  bool fd_open_ = true;
  std::uint8_t ring_ops_ = 0;  // operations queued in the ring and not yet complete
  std::uint64_t since_ = 0;
  std::uint64_t born_ = 0;
  // When it last began to wait for a request (steady clock, ns): a request that follows
  // soon marks a connection in steady use.
  std::int64_t waiting_since_ns_ = 0;
  std::int64_t accounted_ = 0;  // request bytes counted in the server's budget
  Connection* prev_ = nullptr;  // in the worker's list
  Connection* next_ = nullptr;
};

}  // namespace platform::http

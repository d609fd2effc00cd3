// The life of one connection as a state machine: what it is doing, what can happen to it, and
// what it does about it. The table is the one place that decides; Connection (conn.hpp) only
// carries out the effects, on its own I/O thread.
//
//              readable                 bytes               head + body whole
//   Parked ─────────────► Waiting ─────────────► Head ─► Body ─────────────────► Serving
//     ▲  ◄──── park ──────   ▲                    │       │                       │
//     │                      │                    │ malformed / over budget       │ handler done
//     │                      │                    ▼       ▼                       ▼
//     │                      │                  Lingering (own answer sent,   answer whole ─┐
//     │                      │                   draining what still comes)   would block   │
//     │                      │                                                    ▼         │
//     └──── nothing pipelined: give buffers back ◄──────────────── sent ◄──── Sending       │
//                            └────────────────── (steady use: keep buffers) ◄───────────────┘
//
// Every state but Serving has a deadline (Deadline): Parked closes (idle), Waiting parks, Head
// and Body are answered 408 and linger, Sending and Lingering close. Under descriptor pressure
// (Evict) the states that wait on the peer (Parked, Waiting, Head, Body) close; Serving and Sending
// never do. A stop (Stop) closes the ones that have no request yet (Parked, Waiting, Head); the
// others finish their answer and then close. Any state closes on the end of the stream or a
// reset, except that a request cut short by the end is answered (the parser reports it as
// malformed). Closed is final.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::http {

enum class ConnState : std::uint8_t {
  kParked,     // waits for a request holding only its socket
  kWaiting,    // waits for a request with its buffers at hand (in steady use)
  kHead,       // has part of a request's head
  kBody,       // has the whole head and waits for the body (also after 100 Continue)
  kServing,    // its handler runs
  kSending,    // the peer has not yet taken the whole answer
  kLingering,  // answered an error itself; drains what the peer still sends, then closes
  kClosed,
};
inline constexpr int kConnStates = 8;

enum class ConnEvent : std::uint8_t {
  kReadable,     // the parked socket has something to read
  kBytes,        // bytes arrived
  kHeadDone,     // the head is whole and a body follows
  kRequestDone,  // the request is whole
  kMalformed,    // the parser refused the request, or it is over a bound: answer and close
  kEnd,          // the peer closed its side
  kReset,        // the connection failed
  kPark,         // waited long enough with buffers at hand: give them back
  kEvict,        // descriptors run short: make room
  kStop,         // the server stops
  kDeadline,     // the state's time ran out
  kHandlerDone,  // the handler returned and the answer went whole
  kWouldBlock,   // the socket took only part of the answer
  kSent,         // the rest of the answer went
};
inline constexpr int kConnEvents = 14;

// What the connection does on a transition.
enum class ConnEffect : std::uint8_t {
  kNone,     // nothing happens (the event does not apply to the state)
  kRead,     // takes its buffers if parked, and reads on
  kServe,    // calls the handler
  kSend,     // waits until the socket takes the rest of the answer
  kNext,     // the answer is out: the next request (kept, parked or closed as it goes)
  kRelease,  // gives its buffers back and parks
  kAnswer,   // answers the error itself and lingers
  kTimeout,  // answers 408 if nothing of an answer went yet, and lingers
  kClose,    // closes at once
};

struct ConnStep {
  ConnState next;
  ConnEffect effect;
  bool operator==(const ConnStep&) const = default;
};

// The transition for event in state. An event that does not apply leaves the state as it is
// with kNone: a request from another thread that arrives late finds nothing to do.
ConnStep NextStep(ConnState state, ConnEvent event);

std::string_view ConnStateName(ConnState s);
std::string_view ConnEventName(ConnEvent e);

}  // namespace platform::http

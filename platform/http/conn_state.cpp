#include "platform/http/conn_state.hpp"

namespace platform::http {

namespace {

using S = ConnState;
using E = ConnEvent;
using F = ConnEffect;

constexpr ConnStep kClose{S::kClosed, F::kClose};

// The transitions of the states that wait on the peer for a request.
ConnStep Reading(S s, E e) {
  switch (e) {
    case E::kReadable:
      return s == S::kParked ? ConnStep{S::kWaiting, F::kRead} : ConnStep{s, F::kNone};
    case E::kBytes:
      return {s == S::kParked || s == S::kWaiting ? S::kHead : s, F::kRead};
    case E::kHeadDone:
      return s == S::kHead ? ConnStep{S::kBody, F::kRead} : ConnStep{s, F::kNone};
    case E::kRequestDone:
      return s == S::kHead || s == S::kBody ? ConnStep{S::kServing, F::kServe}
                                            : ConnStep{s, F::kNone};
    case E::kMalformed:
      return s == S::kHead || s == S::kBody ? ConnStep{S::kLingering, F::kAnswer}
                                            : ConnStep{s, F::kNone};
    case E::kEnd:
    case E::kReset:
    case E::kEvict:
      return kClose;
    case E::kStop:
      // A body on its way is served; nothing of a request yet, or only part of its head,
      // closes.
      return s == S::kBody ? ConnStep{s, F::kNone} : kClose;
    case E::kPark:
      return s == S::kWaiting ? ConnStep{S::kParked, F::kRelease} : ConnStep{s, F::kNone};
    case E::kDeadline:
      // Idle too long: a parked connection closes; one holding its buffers parks. A request
      // cut short is answered 408, and the connection lingers so that the peer reads it.
      if (s == S::kParked) return kClose;
      if (s == S::kWaiting) return {S::kParked, F::kRelease};
      return {S::kLingering, F::kTimeout};
    case E::kHandlerDone:
    case E::kWouldBlock:
    case E::kSent:
      return {s, F::kNone};
  }
  return {s, F::kNone};
}

// The transitions of the states that answer.
ConnStep Answering(S s, E e) {
  switch (e) {
    case E::kHandlerDone:
      return s == S::kServing ? ConnStep{S::kWaiting, F::kNext} : ConnStep{s, F::kNone};
    case E::kWouldBlock:
      return {S::kSending, F::kSend};
    case E::kSent:
      return s == S::kSending ? ConnStep{S::kWaiting, F::kNext} : ConnStep{s, F::kNone};
    case E::kReset:
      return kClose;
    case E::kDeadline:
      // A handler has no deadline of its own: its context ends when the peer goes.
      return s == S::kSending ? kClose : ConnStep{s, F::kNone};
    default:
      // Not reading, so no bytes or end seen; a stop or eviction waits for the answer.
      return {s, F::kNone};
  }
}

ConnStep Lingering(E e) {
  switch (e) {
    case E::kBytes:
      return {S::kLingering, F::kRead};
    case E::kEnd:
    case E::kReset:
    case E::kDeadline:
    case E::kEvict:
      return kClose;
    default:
      return {S::kLingering, F::kNone};
  }
}

}  // namespace

ConnStep NextStep(ConnState state, ConnEvent event) {
  switch (state) {
    case S::kParked:
    case S::kWaiting:
    case S::kHead:
    case S::kBody:
      return Reading(state, event);
    case S::kServing:
    case S::kSending:
      return Answering(state, event);
    case S::kLingering:
      return Lingering(event);
    case S::kClosed:
      break;
  }
  return {S::kClosed, F::kNone};
}

std::string_view ConnStateName(ConnState s) {
  constexpr std::string_view kNames[] = {"parked",  "waiting", "head",      "body",
                                         "serving", "sending", "lingering", "closed"};
  return kNames[static_cast<int>(s)];
}

std::string_view ConnEventName(ConnEvent e) {
  constexpr std::string_view kNames[] = {
      "readable", "bytes", "head done", "request done", "malformed",    "end",         "reset",
      "park",     "evict", "stop",      "deadline",     "handler done", "would block", "sent"};
  return kNames[static_cast<int>(e)];
}

}  // namespace platform::http

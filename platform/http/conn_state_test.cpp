#include "platform/http/conn_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace platform::http {
namespace {

using S = ConnState;
using E = ConnEvent;
using F = ConnEffect;

// Every transition that does something; every other pair of state and event must leave the
// state as it is and do nothing, so that a request that arrives late or does not apply is
// harmless.
const std::map<std::pair<S, E>, ConnStep>& Transitions() {
  static const auto* t = new std::map<std::pair<S, E>, ConnStep>{
      // Parked: holds only its socket; closes when idle too long.
      {{S::kParked, E::kReadable}, {S::kWaiting, F::kRead}},
      {{S::kParked, E::kBytes}, {S::kHead, F::kRead}},
      {{S::kParked, E::kEnd}, {S::kClosed, F::kClose}},
      {{S::kParked, E::kReset}, {S::kClosed, F::kClose}},
      {{S::kParked, E::kEvict}, {S::kClosed, F::kClose}},
      {{S::kParked, E::kStop}, {S::kClosed, F::kClose}},
      {{S::kParked, E::kDeadline}, {S::kClosed, F::kClose}},
      // Waiting with its buffers: parks when it has waited long enough.
      {{S::kWaiting, E::kBytes}, {S::kHead, F::kRead}},
      {{S::kWaiting, E::kEnd}, {S::kClosed, F::kClose}},
      {{S::kWaiting, E::kReset}, {S::kClosed, F::kClose}},
      {{S::kWaiting, E::kEvict}, {S::kClosed, F::kClose}},
      {{S::kWaiting, E::kStop}, {S::kClosed, F::kClose}},
      {{S::kWaiting, E::kPark}, {S::kParked, F::kRelease}},
      {{S::kWaiting, E::kDeadline}, {S::kParked, F::kRelease}},
      // Part of a head: a stop or eviction closes it, its deadline answers 408.
      {{S::kHead, E::kBytes}, {S::kHead, F::kRead}},
      {{S::kHead, E::kHeadDone}, {S::kBody, F::kRead}},
      {{S::kHead, E::kRequestDone}, {S::kServing, F::kServe}},
      {{S::kHead, E::kMalformed}, {S::kLingering, F::kAnswer}},
      {{S::kHead, E::kEnd}, {S::kClosed, F::kClose}},
      {{S::kHead, E::kReset}, {S::kClosed, F::kClose}},
      {{S::kHead, E::kEvict}, {S::kClosed, F::kClose}},
      {{S::kHead, E::kStop}, {S::kClosed, F::kClose}},
      {{S::kHead, E::kDeadline}, {S::kLingering, F::kTimeout}},
      // A body on its way: a stop lets it finish, eviction does not.
      {{S::kBody, E::kBytes}, {S::kBody, F::kRead}},
      {{S::kBody, E::kRequestDone}, {S::kServing, F::kServe}},
      {{S::kBody, E::kMalformed}, {S::kLingering, F::kAnswer}},
      {{S::kBody, E::kEnd}, {S::kClosed, F::kClose}},
      {{S::kBody, E::kReset}, {S::kClosed, F::kClose}},
      {{S::kBody, E::kEvict}, {S::kClosed, F::kClose}},
      {{S::kBody, E::kDeadline}, {S::kLingering, F::kTimeout}},
      // Serving: nothing from outside interrupts a handler.
      {{S::kServing, E::kHandlerDone}, {S::kWaiting, F::kNext}},
      {{S::kServing, E::kWouldBlock}, {S::kSending, F::kSend}},
      {{S::kServing, E::kReset}, {S::kClosed, F::kClose}},
      // Sending: only its own deadline or a failure ends it.
      {{S::kSending, E::kWouldBlock}, {S::kSending, F::kSend}},
      {{S::kSending, E::kSent}, {S::kWaiting, F::kNext}},
      {{S::kSending, E::kReset}, {S::kClosed, F::kClose}},
      {{S::kSending, E::kDeadline}, {S::kClosed, F::kClose}},
      // Lingering after an error answer: drains until the end, its deadline or eviction.
      {{S::kLingering, E::kBytes}, {S::kLingering, F::kRead}},
      {{S::kLingering, E::kEnd}, {S::kClosed, F::kClose}},
      {{S::kLingering, E::kReset}, {S::kClosed, F::kClose}},
      {{S::kLingering, E::kEvict}, {S::kClosed, F::kClose}},
      {{S::kLingering, E::kDeadline}, {S::kClosed, F::kClose}},
  };
  return *t;
}

TEST(ConnState, EveryStateAgainstEveryEvent) {
  for (int si = 0; si < kConnStates; ++si) {
    for (int ei = 0; ei < kConnEvents; ++ei) {
      auto s = static_cast<S>(si);
      auto e = static_cast<E>(ei);
      auto it = Transitions().find({s, e});
      ConnStep want = it != Transitions().end() ? it->second : ConnStep{s, F::kNone};
      ConnStep got = NextStep(s, e);
      EXPECT_EQ(got.next, want.next) << ConnStateName(s) << " + " << ConnEventName(e);
      EXPECT_EQ(got.effect, want.effect) << ConnStateName(s) << " + " << ConnEventName(e);
    }
  }
}

}  // namespace
}  // namespace platform::http

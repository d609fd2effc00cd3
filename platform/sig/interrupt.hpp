// Interrupt handling.
//
// NotifyInterrupt subscribes to SIGINT: the first delivery cancels the returned context.
// Releasing the subscription gives SIGINT back its default action, so a later interrupt ends
// the process at once. No other signal is touched. One subscription per process at a time.
#pragma once

#include <functional>
#include <utility>

#include "platform/context/context.hpp"

namespace platform::sig {

// Returns the derived context and the release function (safe to call more than once).
std::pair<Context, std::function<void()>> NotifyInterrupt(const Context& parent);

}  // namespace platform::sig

// One-shot signal and task group.
//
// A Signal fires once and then stays fired; every waiter is released at once and every
// callback registered with OnFire runs exactly once. A TaskGroup runs callables on threads of
// their own and, on Wait, gives the first error in order of time; a failing member cancels
// nothing. Both are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform {

class Signal {
 public:
  using CallbackId = std::uint64_t;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal. Only the first call has an effect; it runs the registered callbacks on
  // the calling thread, outside the signal's lock.
  void Fire();
  bool Fired() const;
  void Wait() const;
  // True when the signal fired within the time given.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs fn once when the signal fires; at once, on this thread, when it has fired already
  // (the result is then 0). A non-zero id can be given to Remove.
  CallbackId OnFire(std::function<void()> fn) const;
  // Drops a callback that has not run yet. A callback already running is not awaited.
  void Remove(CallbackId id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable CallbackId next_id_ = 1;
  mutable std::map<CallbackId, std::function<void()>> callbacks_;
};

// Runs a callback once when a signal fires, for as long as it lives: its destruction drops the
// callback if it has not run yet, so no way out of a scope leaves it registered. Unlike
// std::stop_callback it does not wait for a callback already running on the firing thread:
// what the callback touches must not go with the scope (capture shared state). The signal
// must outlive it.
class SignalCallback {
 public:
  SignalCallback(const Signal& s, std::function<void()> fn) : s_(s), id_(s.OnFire(std::move(fn))) {}
  ~SignalCallback() {
    if (id_ != 0) s_.Remove(id_);
  }
  SignalCallback(const SignalCallback&) = delete;
  SignalCallback& operator=(const SignalCallback&) = delete;

 private:
  const Signal& s_;
  const Signal::CallbackId id_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every member still running.
  ~TaskGroup();

  // Starts fn on a thread of its own. An exception that escapes fn ends the member with an
  // error carrying the exception's text. When no thread can be made, fn does not run, the
  // member ends at once with that error, and Go gives false.
  bool Go(std::function<Error()> fn);
  // Waits until every member has returned; gives the first error in order of time.
  Error Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  Error first_;
};

// Runs fn on the process's timer thread once the deadline passes, unless stopped first.
// Returns an id for StopTimer. Callbacks must be short: they share one thread.
std::uint64_t AfterFunc(std::chrono::steady_clock::time_point when, std::function<void()> fn);
// True when the timer was stopped before it ran.
bool StopTimer(std::uint64_t id);

}  // namespace platform

#include "platform/sync/signal.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <unordered_map>

namespace platform {

void Signal::Fire() {
  std::map<CallbackId, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    run.swap(callbacks_);
    // Notify under the lock: a released waiter may destroy the signal right after.
    cv_.notify_all();
  }
  for (auto& [id, fn] : run) fn();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [this] { return fired_; });
}

Signal::CallbackId Signal::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Remove(CallbackId id) const {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

TaskGroup::~TaskGroup() { (void)Wait(); }

bool TaskGroup::Go(std::function<Error()> fn) {
  std::lock_guard lock(mu_);
  threads_.reserve(threads_.size() + 1);
  try {
    threads_.emplace_back([this, fn = std::move(fn)] {
      Error err;
      try {
        err = fn();
      } catch (const std::exception& e) {
        err = Error::New(std::string("task ended by exception: ") + e.what());
      } catch (...) {
        err = Error::New("task ended by exception");
      }
      if (err) {
        std::lock_guard l(mu_);
        if (!first_) first_ = err;
      }
    });
  } catch (const std::system_error& e) {
    if (!first_) first_ = Error::New(std::string("task could not start: ") + e.what());
    return false;
  }
  return true;
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return first_;
      batch.swap(threads_);
    }
    for (std::thread& t : batch) t.join();
  }
}

namespace {

// One thread serves every timer of the process. It is never destroyed, so timers may be used
// up to the very end of the process.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();
    return *s;
  }

  std::uint64_t Add(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    std::uint64_t id = next_id_++;
    timers_.emplace(Key{when, id}, std::move(fn));
    index_.emplace(id, when);
    // The thread needs waking only when this timer is due before the time it sleeps until. A
    // timer that is stopped leaves its wake-up behind, which then serves later timers too:
    // a thread that makes and stops time-outs over and over wakes this one seldom.
    if (when < wake_at_) cv_.notify_one();
    return id;
  }

  bool Stop(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    timers_.erase(Key{it->second, id});
    index_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        wake_at_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // Copy the due time: the entry may be removed while the lock is released.
      const auto due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        wake_at_ = due;
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      index_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // When the thread wakes next by itself (max: only when notified); guarded by mu_.
  std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t next_id_ = 1;
  std::map<Key, std::function<void()>> timers_;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> index_;
};

}  // namespace

std::uint64_t AfterFunc(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  return TimerService::Get().Add(when, std::move(fn));
}

bool StopTimer(std::uint64_t id) { return TimerService::Get().Stop(id); }

}  // namespace platform

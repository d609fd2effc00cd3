#include "platform/http/worker.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/http/conn.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

Worker::Worker(ServerShared& shared, asio::io_context& io, bool ring) : shared_(shared), io_(io) {
  if (ring) {
    ring_ = std::make_unique<Ring>();
    ring_work_.emplace(io_.get_executor());
    return;
  }
  lot_.emplace(io_);
  timer_.emplace(io_);
  ScheduleTick();
}

Worker::~Worker() {
  // Connections still held by suspended coroutines go when their context does, after this.
  active_.Detach();
  parked_.Detach();
  held_.clear();
}

void Worker::Run() {
  if (!ring_) {
    io_.run();
    return;
  }
  RunRing();
}

void Worker::RunRing() {
  if (!ring_enabled_) {
    ring_->Enable();  // bound to this thread from now on
    ring_enabled_ = true;
  }
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + kTick;
  for (;;) {
    // Everything ready runs first, the completions of the last entry among it; only then does
    // the thread enter the ring, once for all the reads and sends that queued meanwhile.
    io_.poll();
    if (io_.stopped()) return;
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + kTick;
      asio::post(io_, [this] { Tick(); });
      continue;
    }
    ring_->Enter(next_tick - now);
    asio::post(io_, [this] { ring_->Drain(&Connection::RingDone); });
  }
}

void Worker::Interrupt() {
  if (ring_) ring_->Wake();
}

void Worker::Hold(std::shared_ptr<Connection> c) {
  Connection* key = c.get();
  held_.emplace(key, std::move(c));
}

void Worker::Unhold(Connection* c) {
  auto it = held_.find(c);
  if (it == held_.end()) return;
  std::shared_ptr<Connection> last = std::move(it->second);
  held_.erase(it);
}

std::uint64_t Worker::Ticks(std::chrono::milliseconds d) const {
  return static_cast<std::uint64_t>((d + kTick - std::chrono::milliseconds(1)) / kTick);
}

void Worker::Post(std::function<void()> step) {
  asio::post(io_, std::move(step));
  if (ring_) ring_->Wake();
}

template <typename Pick>
void Worker::Tell(ConnectionList& list, Pick pick) {
  for (Connection* c = list.front(); c != nullptr;) {
    Connection* next = ConnectionList::Next(c);  // c may leave the list, or go
    if (auto event = pick(*c)) c->Tell(*event);
    c = next;
  }
}

void Worker::Tick() {
  if (closed_) return;
  ++ticks_;
  const Deadlines& d = shared_.deadlines;
  const std::uint64_t park = Ticks(d.park_after), head = Ticks(d.head), body = Ticks(d.body_gap),
                      send = Ticks(d.send_gap), linger = Ticks(d.linger), idle = Ticks(d.idle);
  // The parked are in the order they parked: only the first ones can have waited too long.
  for (Connection* c = parked_.front(); c != nullptr;) {
    Connection* next = ConnectionList::Next(c);  // c goes
    if (ticks_ - c->Since() < idle) break;
    c->Tell(ConnEvent::kDeadline);
    c = next;
  }
  Tell(active_, [&](const Connection& c) -> std::optional<ConnEvent> {
    std::uint64_t waited = ticks_ - c.Since();
    switch (c.state()) {
      case ConnState::kWaiting:
        if (waited >= park) return ConnEvent::kPark;
        break;
      case ConnState::kHead:
        if (waited >= head) return ConnEvent::kDeadline;
        break;
      case ConnState::kBody:
        if (waited >= body) return ConnEvent::kDeadline;
        break;
      case ConnState::kSending:
        if (waited >= send) return ConnEvent::kDeadline;
        break;
      case ConnState::kLingering:
        if (waited >= linger) return ConnEvent::kDeadline;
        break;
      default:
        break;
    }
    return std::nullopt;
  });
}

void Worker::ScheduleTick() {
  timer_->expires_after(kTick);
  timer_->async_wait([this](error_code ec) {
    if (ec || closed_) return;
    Tick();
    ScheduleTick();
  });
}

void Worker::Shed(std::size_t n) {
  // The connections that wait on their peer, by how long they have waited.
  std::vector<std::pair<std::uint64_t, Connection*>> waiting;
  for (ConnectionList* list : {&parked_, &active_}) {
    for (Connection* c = list->front(); c != nullptr; c = ConnectionList::Next(c)) {
      // One that cannot act on it now would take a place among the n and not go.
      if (c->Listening() && NextStep(c->state(), ConnEvent::kEvict).effect == ConnEffect::kClose) {
        waiting.emplace_back(c->Since(), c);
      }
    }
  }
  if (waiting.size() > n) {
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n),
                     waiting.end());
    waiting.resize(n);
  }
  for (const auto& [since, c] : waiting) c->Tell(ConnEvent::kEvict);
}

void Worker::StopIdle() {
  // A connection that has not had its first request yet was most likely opened to send one
  // now: it gets a moment to do so before the stop closes it (a client that finds it closed
  // unanswered cannot tell whether its request was served).
  const std::uint64_t grace = Ticks(kNewConnectionGrace);
  auto stop = [&](const Connection& c) -> std::optional<ConnEvent> {
    if (!c.Answered() && ticks_ - c.Born() < grace) return std::nullopt;
    return ConnEvent::kStop;
  };
  Tell(parked_, stop);
  Tell(active_, stop);
}

void Worker::CloseAll() {
  auto reset = [](const Connection&) -> std::optional<ConnEvent> { return ConnEvent::kReset; };
  Tell(parked_, reset);
  Tell(active_, reset);
}

void Worker::Close() {
  closed_ = true;
  if (ring_) {
    ring_work_.reset();
    return;
  }
  error_code ec;
  timer_->cancel(ec);
  lot_->Close();
}

void Worker::DropParked() {
  std::vector<std::shared_ptr<Connection>> parked;
  for (ConnectionList* list : {&parked_, &active_}) {
    for (Connection* c = list->front(); c != nullptr; c = ConnectionList::Next(c)) {
      if (auto p = c->TakeParked()) parked.push_back(std::move(p));
    }
  }
  held_.clear();
}

}  // namespace platform::http

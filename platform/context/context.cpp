/*
 * Keeps contexts as an immutable chain of nodes linked from child to parent, so a look-up walks up
 * from node_. Derive adds a node with a cancellation state and hooks that state to the nearest one
 * above, so an end travels down scope by scope through Cancel and Fire. WithCancel, WithDeadline
 * and WithTimeout lead to Derive, while WithValueAny adds a value node. What changes after
 * construction sits in the cancellation states, behind their mutex.
 */
#include "platform/context/context.hpp"

#include <mutex>

namespace platform {

struct Context::CancelState {
  Signal done;
  mutable std::mutex mu;
  Error err;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Registration in the parent's done signal and the deadline timer, released on cancel.
  const Signal* parent_done = nullptr;
  Signal::CallbackId parent_cb = 0;
  std::uint64_t timer = 0;

  // The first reason wins: a later call finds err set and returns before it touches the
  // registrations or the signal.
  void Cancel(const Error& why) {
    Signal::CallbackId cb;
    std::uint64_t t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      cb = parent_cb;
      t = timer;
    }
    if (cb != 0) const_cast<Signal*>(parent_done)->Remove(cb);
    if (t != 0) StopTimer(t);
    // Fired with mu released and err already set, because a child's callback runs inside Fire and
    // calls Err() on this state, which locks mu.
    done.Fire();
  }

  Error Err() const {
    std::lock_guard lock(mu);
    return err;
  }
};

Context::Context() = default;

const Context::CancelState* Context::NearestCancel() const {
  // The first scope met is enough, since Derive links each scope to the one above it.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel) return n->cancel.get();
  }
  return nullptr;
}

const Signal& Context::Done() const {
  // Never deleted, so the reference stays good even during static destruction.
  static const Signal* never = new Signal();
  const CancelState* c = NearestCancel();
  return c ? c->done : *never;
}

Error Context::Err() const {
  const CancelState* c = NearestCancel();
  return c ? c->Err() : Error();
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  const CancelState* c = NearestCancel();
  return c ? c->deadline : std::nullopt;
}

const std::any* Context::Find(std::type_index type, bool (*match)(const std::any&, const void*),
                              const void* wanted) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Cancellation nodes have no key_type and are passed over. The nearest match returns first, so
    // an inner value shadows an outer one.
    if (n->key_type && *n->key_type == type && match(n->key, wanted)) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::Derive(
    const Context& parent, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  state->deadline = deadline;
  Context child(std::make_shared<const Node>(parent.node_, state,
                                             parent.node_ != nullptr && parent.node_->values));
  // Weak, so that neither the parent's signal nor a pending timer keeps the state of a dropped
  // context alive.
  std::weak_ptr<CancelState> weak = state;

  // Follow the parent's end. A background parent never ends, so nothing is registered. The
  // callback runs inside the parent's Fire, while the parent's state is alive.
  if (const CancelState* pstate = parent.NearestCancel()) {
    state->parent_done = &pstate->done;
    Signal::CallbackId id = const_cast<Signal&>(pstate->done).OnFire([weak, pstate] {
      if (auto s = weak.lock()) s->Cancel(pstate->Err());
    });
    bool ended;
    {
      std::lock_guard lock(state->mu);
      // The parent may end before id is stored. Cancel then saw parent_cb as 0 and removed
      // nothing, so the registration is dropped here.
      ended = static_cast<bool>(state->err);
      if (!ended) state->parent_cb = id;
    }
    if (ended && id != 0) const_cast<Signal&>(pstate->done).Remove(id);
  }
  if (deadline && !state->Err()) {
    // A deadline already reached ends the child before it is returned, without a timer.
    if (std::chrono::steady_clock::now() >= *deadline) {
      state->Cancel(ErrDeadlineExceeded);
    } else {
      std::uint64_t t = AfterFunc(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      });
      std::lock_guard lock(state->mu);
      if (!state->err) state->timer = t;
    }
  }
  // The cancel function keeps the child, and through it the parent, alive.
  CancelFunc cancel = [state, child] { state->Cancel(ErrCanceled); };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // The parent's deadline is handed on, so Deadline() need read just the nearest scope.
  return Context::Derive(parent, parent.Deadline());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point when) {
  auto pd = parent.Deadline();
  // With the parent due in 1h and when in 2h, the child keeps 1h.
  if (pd && *pd <= when) return WithCancel(parent);
  return Context::Derive(parent, when);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Context WithValueAny(const Context& parent, std::type_index type, std::any key, std::any value) {
  // Built in place: a node moved into its block would move both values once more.
  return Context(std::make_shared<const Context::Node>(parent.node_, nullptr, true, type,
                                                       std::move(key), std::move(value)));
}

}  // namespace platform

/*
 * Links connections through their one prev_/next_ pair, so a connection can be in only one list at
 * a time.
 */
#include "platform/http/conn_list.hpp"

#include "platform/http/conn.hpp"

namespace platform::http {

void ConnectionList::PushBack(Connection* c) {
  c->prev_ = tail_;
  c->next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = c;
  tail_ = c;
}

// REQUIRES: c is in this list; a c with both links null would set head_ and tail_ to null, losing
// the others.
void ConnectionList::Erase(Connection* c) {
  (c->prev_ ? c->prev_->next_ : head_) = c->next_;
  (c->next_ ? c->next_->prev_ : tail_) = c->prev_;
  c->prev_ = c->next_ = nullptr;
}

Connection* ConnectionList::Next(const Connection* c) { return c->next_; }

void ConnectionList::Detach() {
  for (Connection* c = head_; c != nullptr;) {
    Connection* next = c->next_;
    c->prev_ = c->next_ = nullptr;
    // Only Detach clears this flag; PushBack and Erase leave it as it is.
    c->listed_ = false;
    c = next;
  }
  head_ = tail_ = nullptr;
}

}  // namespace platform::http

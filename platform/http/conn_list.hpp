// The live list: a worker's connections linked through themselves, so that joining or leaving
// it allocates nothing. Used on the worker's thread only.
#pragma once

namespace platform::http {

class Connection;

// The connections of one server linked through themselves, in the order they were added.
class ConnectionList {
 public:
  void PushBack(Connection* c);
  void Erase(Connection* c);
  Connection* front() const { return head_; }
  static Connection* Next(const Connection* c);
  bool empty() const { return head_ == nullptr; }
  // Unlinks every connection (for a worker that goes before its connections).
  void Detach();

 private:
  Connection* head_ = nullptr;
  Connection* tail_ = nullptr;
};

}  // namespace platform::http

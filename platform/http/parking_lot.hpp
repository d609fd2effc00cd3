// The sockets of one I/O context that wait for a request, in an epoll set of their own: a
// waiting connection costs the reactor nothing (no registration, no pending operation), and
// holds no buffer (bench/idle/run.sh: bytes per idle connection against nginx's). Used on its
// context's thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace platform::http {

class Connection;

class ParkingLot {
 public:
  // REQUIRES: io outlives the lot.
  explicit ParkingLot(boost::asio::io_context& io);
  ParkingLot(const ParkingLot&) = delete;
  ParkingLot& operator=(const ParkingLot&) = delete;

  // Watches fd until it can be read (or is closed), then calls c->Wake(); once only. again:
  // fd was added before. False when the set refused it.
  bool Add(Connection* c, int fd, bool again);
  // Stops watching fd, which stays open.
  void Remove(int fd);
  // Stops watching, so that the context can run out of work.
  void Close();

 private:
  void Wait();

  boost::asio::posix::stream_descriptor set_;  // the epoll set
};

}  // namespace platform::http

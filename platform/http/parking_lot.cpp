#include "platform/http/parking_lot.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <system_error>

#include "platform/http/conn.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

ParkingLot::ParkingLot(asio::io_context& io) : set_(io) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  set_.assign(fd);
  Wait();
}

void ParkingLot::Close() {
  error_code ec;
  set_.close(ec);
}

bool ParkingLot::Add(Connection* c, int fd, bool again) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = c;
  return ::epoll_ctl(set_.native_handle(), again ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ParkingLot::Remove(int fd) {
  if (set_.is_open()) ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

void ParkingLot::Wait() {
  set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;  // the context is going away
    // A batch at a time: the woken connections run before the next batch is taken (the
    // renewed wait reports the rest). A connection leaves the set only on this thread, so
    // every one reported is still there.
    epoll_event ready[32];
    int n = ::epoll_wait(set_.native_handle(), ready, 32, 0);
    for (int i = 0; i < n; ++i) static_cast<Connection*>(ready[i].data.ptr)->Wake();
    Wait();
  });
}

}  // namespace platform::http

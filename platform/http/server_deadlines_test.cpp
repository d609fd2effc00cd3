// The server's deadlines and its budget for request bytes, against peers that stall.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/proctest/conn.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using proctest::Conn;

class ServerDeadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.deadlines.head = 300ms;
    o.deadlines.body_gap = 300ms;
    o.deadlines.send_gap = 500ms;
    o.request_budget = 1 << 20;
    auto handler = HandlerFunc([](ResponseWriter& w, Request& r) {
      if (r.url.path == "/huge") {
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 32; ++i) w.Write(chunk);  // more than loopback buffers hold
      } else {
        w.Write(r.method + " " + std::to_string(r.body.size()));
      }
    });
    server_ = std::make_unique<Server>("127.0.0.1:0", handler, o);
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    EXPECT_FALSE(server_->Shutdown(ctx));
    cancel();
    EXPECT_EQ(serve_.get(), ErrServerClosed);
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<Error> serve_;
};

// A request that stalls is answered (408 where the request was cut short, 503 where it would
// pass the budget) and closed; one that makes progress is served however long it takes.
TEST_F(ServerDeadlines, StalledRequestsAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string sent;
    int status;      // of the answer that ends the exchange
    bool continued;  // "100 Continue" comes first
  } cases[] = {
      {"head cut short", "GET / HTTP/1.1\r\nHost: h\r\nAcc", 408, false},
      {"body cut short", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789", 408,
       false},
      {"no body after 100 Continue",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", 408,
       true},
      {"body over the budget", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", 503,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.Send(c.sent));
    if (c.continued) {
      auto r = conn.Read(5s, true);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 100);
    }
    auto r = conn.Read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.ReadUntilClose(5s));
  }
}

TEST_F(ServerDeadlines, ABodyThatKeepsComingIsServed) {
  Conn conn("127.0.0.1", port_);
  ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n"));
  // Longer in all than the gap allowed, never a gap as long.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn.Send("x"));
  }
  auto r = conn.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST 8");
}

// Bodies within the budget pass side by side; the budget is given back when they are done.
TEST_F(ServerDeadlines, TheBudgetIsSharedAndGivenBack) {
  std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 400000\r\n\r\n";
  Conn a("127.0.0.1", port_), b("127.0.0.1", port_), c("127.0.0.1", port_);
  ASSERT_TRUE(a.Send(head));
  ASSERT_TRUE(b.Send(head));
  std::this_thread::sleep_for(50ms);
  // A third would hold 1.2 MB of the 1 MiB.
  ASSERT_TRUE(c.Send(head));
  auto refused = c.Read(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  std::string body(400000, 'y');
  for (Conn* conn : {&a, &b}) {
    ASSERT_TRUE(conn->Send(body));
    auto r = conn->Read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST 400000");
  }
  Conn d("127.0.0.1", port_);
  ASSERT_TRUE(d.Send(head + body));
  auto r = d.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST 400000");
}

// A peer that stops reading a large answer is closed once the answer makes no progress for
// the send gap.
TEST_F(ServerDeadlines, AnAnswerNobodyReadsEnds) {
  // A small fixed window, set before connecting, so that the kernel does not take the whole
  // answer on the client's behalf.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int window = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string_view req = "GET /huge HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(1500ms);
  // What the server sent before it gave up, then the end (with all 32 MiB the connection
  // would stay open, waiting for the next request).
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  std::size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "no end within 5 s";
  EXPECT_LT(got, std::size_t{32} << 20);
  ::close(fd);
}

}  // namespace
}  // namespace platform::http

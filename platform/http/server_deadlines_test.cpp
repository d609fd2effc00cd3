// The server's deadlines and its budget for request bytes, against peers that stall.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    o.deadlines.park_after = 200ms;
    o.deadlines.idle = 600ms;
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

// A connection idle past its deadline closes; the peer sees the end, not a reset.
TEST_F(ServerDeadlines, AnIdleConnectionCloses) {
  Conn conn("127.0.0.1", port_);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conn.Read(5s));
  auto idle_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.ReadUntilClose(5s));
  // Deadlines are looked at every tick (100 ms): the close comes within a tick of 600 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 450ms);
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

// A body within the budget passes however its room grows as its pieces arrive: 1,000,000 bytes
// against 1 MiB, where a room rounded up past the body's length would not fit.
TEST_F(ServerDeadlines, ABodyWithinTheBudgetIsServedWhateverItsPieces) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n"));
  const std::string piece(50'000, 'y');
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.Send(piece));
    std::this_thread::sleep_for(2ms);
  }
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST 1000000");
}

// Heads that stall, each small enough to pass on its own, hold no more than the budget and its
// quarter for small requests together: past that they are refused, and once they are gone a
// new client is served.
TEST_F(ServerDeadlines, StalledHeadsCannotHoldMoreThanTheBudget) {
  const std::string field = "X: " + std::string(50 << 10, 'h') + "\r\n";
  std::vector<std::unique_ptr<Conn>> heads;
  for (int i = 0; i < 40; ++i) {  // 2 MB in all against 1 MiB and a quarter
    heads.push_back(std::make_unique<Conn>("127.0.0.1", port_));
    ASSERT_TRUE(heads.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n" + field));
  }
  int refused = 0;
  for (auto& c : heads) {
    auto r = c->Read(200ms);
    if (r && r->status == 503) ++refused;
  }
  // 1.25 MiB holds at most 25 of them.
  EXPECT_GE(refused, 15);
  heads.clear();
  std::this_thread::sleep_for(100ms);
  Conn fresh("127.0.0.1", port_);
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = fresh.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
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

// A stop that runs out of time, then the server's teardown, while its connections are in
// every waiting state: each goes with the server (the address sanitizer watches the
// connections that suspended coroutines still hold as their worker goes) and its peer sees
// the end.
TEST(ServerTeardown, ConnectionsInEveryStateGoWithTheServer) {
  ServerOptions o;
  o.deadlines.park_after = 200ms;
  auto handler = HandlerFunc([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") std::this_thread::sleep_for(500ms);
    w.Write("ok");
  });
  // One I/O thread, which the slow handler below blocks: what the stop asks of the others
  // is still waiting in its queue when the server goes.
  cpu_set_t saved, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &saved)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto server = std::make_unique<Server>("127.0.0.1:0", handler, o);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_FALSE(server->Listen());
  int port = server->Port();
  auto serve = std::async(std::launch::async, [&] { return server->Serve(); });

  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  Conn parked("127.0.0.1", port), steady("127.0.0.1", port), head("127.0.0.1", port),
      body("127.0.0.1", port), fresh("127.0.0.1", port), serving("127.0.0.1", port);
  ASSERT_TRUE(parked.Send(get));
  ASSERT_TRUE(parked.Read(5s));
  std::this_thread::sleep_for(400ms);  // past the parking delay
  for (int i = 0; i < 2; ++i) {        // a request soon after an answer: in steady use
    ASSERT_TRUE(steady.Send(get));
    ASSERT_TRUE(steady.Read(5s));
  }
  ASSERT_TRUE(head.Send("GET / HTTP/1.1\r\nHost: h\r\nAcc"));
  ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
  // A handler still running when the stop's time is up: its connection outlives the stop.
  ASSERT_TRUE(serving.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n" + get));
  std::this_thread::sleep_for(100ms);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(server->Shutdown(ctx));
  cancel();
  EXPECT_EQ(serve.get(), ErrServerClosed);
  server.reset();
  for (Conn* c : {&parked, &steady, &head, &body, &fresh, &serving}) {
    EXPECT_TRUE(c->ReadUntilClose(5s));
  }
}

}  // namespace
}  // namespace platform::http

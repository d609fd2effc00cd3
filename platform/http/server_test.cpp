#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/http/ring.hpp"
#include "platform/http/servertest.hpp"
#include "platform/log/log.hpp"
#include "platform/proctest/conn.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using proctest::Conn;

// A gate a handler waits at until the test opens it.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// Bytes that live until the process ends, as WriteStatic requires.
std::string_view StaticBytes() {
  static const std::string* bytes = [] {
    auto* s = new std::string(300 * 1024, '\0');
    for (std::size_t i = 0; i < s->size(); ++i) (*s)[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
  }();
  return *bytes;
}

std::string Patterned(std::size_t k) {
  std::string s(48 << 10, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (k + i / 7) % 26);
  return s;
}

class ServerTest : public ServingTest {
 protected:
  void SetUp() override {
    auto handler = HandlerFunc([this](ResponseWriter& w, Request& r) { Route(w, r); });
    Serve(handler);
  }

  void Route(ResponseWriter& w, Request& r) {
    const std::string& p = r.url.path;
    if (p == "/html") {
      w.Write("  <!DOCTYPE html><title>x</title>");
    } else if (p == "/png") {
      w.Write(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    } else if (p == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("<html>");
    } else if (p == "/empty") {
      w.WriteHeader(204);
    } else if (p == "/big") {
      std::string piece(1024, 'x');
      for (int i = 0; i < 200; ++i) w.Write(piece);
    } else if (p == "/echo") {
      w.Write(r.method + " " + r.request_uri + " " + std::to_string(r.body.size()) + " " +
              r.body.substr(0, 16));
    } else if (p == "/slow") {
      gate_.entered.set_value();
      gate_.opened.wait();
      w.Write("slow done");
    } else if (p == "/keep-context") {
      // A copy of the request gives the same context, which runs while the handler does.
      Request copy = r;
      std::lock_guard lock(kept_mu_);
      kept_ = copy.Context();
      same_context_ = !kept_.Err() && &r.Context().Done() == &kept_.Done();
      w.Write("kept");
    } else if (p == "/wait") {
      gate_.entered.set_value();
      cancelled_ = r.Context().Done().WaitFor(5s);
      cancel_seen_.set_value();
    } else if (p == "/static") {
      w.WriteStatic(StaticBytes());
    } else if (p == "/static-part") {
      w.WriteStatic(StaticBytes().substr(1000, 20000));
    } else if (p == "/static-then-more") {
      w.WriteStatic("<!DOCTYPE html>");
      w.Write("<title>x</title>");
    } else if (p == "/started") {
      auto age = std::chrono::steady_clock::now() - r.started;
      w.Write(age >= 0s && age < 5s ? "started" : "no start time");
    } else if (p == "/received") {
      // How long before its handler was called the request's first byte came, in ms.
      w.Write(r.received == std::chrono::steady_clock::time_point{}
                  ? "none"
                  : std::to_string((r.started - r.received) / 1ms));
    } else if (p == "/nap") {
      std::this_thread::sleep_for(60ms);
      w.Write("nap");
    } else if (p == "/sent") {
      // What the writer reports having sent, step by step; the declared length cuts the last
      // write short.
      std::string steps;
      auto note = [&] {
        const auto* s = w.Sent();
        steps +=
            s ? std::to_string(s->status) + ":" + std::to_string(s->body_bytes) + " " : "none ";
      };
      note();
      w.Header().Set("Content-Length", "5");
      w.WriteHeader(201);
      note();
      w.Write("abc");
      note();
      w.Write("defg");
      note();
      sent_.set_value(steps);
    } else if (p == "/huge") {
      // Far more than the socket buffers hold.
      std::string piece(64 << 10, 'h');
      for (int i = 0; i < 256; ++i) w.Write(piece);
      ++huge_written_;
    } else if (p == "/patterned") {
      // 48 KiB, buffered whole before it is sent; its bytes depend on k.
      std::size_t k = std::stoul(std::string(r.url.Query().Get("k")));
      w.Write(Patterned(k));
      ++patterned_written_;
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else {
      w.Write(p);
    }
  }

  Gate gate_;
  std::mutex kept_mu_;
  Context kept_;  // guarded by kept_mu_
  std::atomic<bool> same_context_{false};
  std::atomic<bool> cancelled_{false};
  std::promise<void> cancel_seen_;
  std::promise<std::string> sent_;
  std::atomic<int> huge_written_{0};
  std::atomic<int> patterned_written_{0};
};

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /echo?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
             "GET /started HTTP/1.1\r\nHost: h\r\n\r\n"));
  // (Each request carries the time its handler was called.)
  for (const char* want : {"/a", "/b", "POST /echo?x=1 5 hello", "started"}) {
    auto r = c.Read(5s);
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_EQ(r->Header("content-length"), std::to_string(r->body.size()));
    EXPECT_FALSE(r->Header("date").empty());
  }
  // The connection stays open for more.
  ASSERT_TRUE(c.Send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/later");
}

TEST_F(ServerTest, ClientsThatNeverReadHoldNoThread) {
  // More of them than there are I/O threads: had any held its thread, some would be left.
  std::size_t n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Conn>> hogs;
  for (std::size_t i = 0; i < n; ++i) {
    hogs.push_back(std::make_unique<Conn>("127.0.0.1", port_));
    ASSERT_TRUE(hogs.back()->Send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Every handler has written its 16 MiB; none waited for its peer to read.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (huge_written_.load() < static_cast<int>(n) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(huge_written_.load(), static_cast<int>(n));
  // A normal client is answered at once (well under 100 ms unloaded; the bound is loose for
  // sanitizers and a busy machine).
  auto start = std::chrono::steady_clock::now();
  auto r = proctest::Get(port_, "/normal", 5s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/normal");
  EXPECT_LT(took, 2s);
  RecordProperty(
      "normal_request_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // The answers are still whole for whoever reads them at last.
  std::string got;
  hogs[0]->Send("GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto big = hogs[0]->Read(10s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 16u << 20);
  hogs.clear();  // the rest go away unread
}

// An answer the socket did not take whole waits with its connection while the same I/O
// threads build other connections' answers: its bytes stay its own.
TEST_F(ServerTest, AnswersLeftUnsentKeepTheirBytes) {
  // Far more answers than the socket buffers hold, pipelined and left unread for now.
  constexpr std::size_t kAnswers = 400;
  Conn slow("127.0.0.1", port_);
  std::string requests;
  for (std::size_t k = 0; k < kAnswers; ++k) {
    requests += "GET /patterned?k=" + std::to_string(k) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  ASSERT_TRUE(slow.Send(requests));
  // Until the connection is stuck on an answer the socket did not take.
  int written = -1;
  for (int i = 0; i < 500 && patterned_written_.load() != written; ++i) {
    written = patterned_written_.load();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_LT(written, static_cast<int>(kAnswers));
  // Other connections, more than there are I/O threads, are answered meanwhile.
  for (std::size_t k = 1000; k < 1000 + 2 * std::max(2u, std::thread::hardware_concurrency());
       ++k) {
    auto r = proctest::Get(port_, "/patterned?k=" + std::to_string(k), 5s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == Patterned(k)) << k;
  }
  for (std::size_t k = 0; k < kAnswers; ++k) {
    auto r = slow.Read(10s);
    ASSERT_TRUE(r) << k;
    ASSERT_TRUE(r->body == Patterned(k)) << k;
  }
}

// A request carries when its head began to arrive: a head sent in two pieces is timed from
// the first; one pipelined behind a slow request is timed from the read that brought it, and
// so includes its wait.
TEST_F(ServerTest, RequestsCarryWhenTheirHeadBegan) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /received HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto whole = c.Read(5s);  // (and the connection is accepted and waiting now)
  ASSERT_TRUE(whole);
  EXPECT_GE(std::stoll(whole->body), 0) << whole->body;
  EXPECT_LT(std::stoll(whole->body), 100) << whole->body;

  ASSERT_TRUE(c.Send("GET /received HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send("Host: h\r\n\r\n"));
  auto split = c.Read(5s);
  ASSERT_TRUE(split);
  // (Timed from the last piece, it would be about 0.)
  EXPECT_GE(std::stoll(split->body), 50) << split->body;

  ASSERT_TRUE(
      c.Send("GET /nap HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /received HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto nap = c.Read(5s);
  auto behind = c.Read(5s);
  ASSERT_TRUE(nap && behind);
  EXPECT_GE(std::stoll(behind->body), 60) << behind->body;
}

TEST_F(ServerTest, WriterReportsWhatItSent) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /sent HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "abcde");
  EXPECT_EQ(sent_.get_future().get(), "0:0 201:0 201:3 201:5 ");
}

TEST_F(ServerTest, ChunkedBodyAndExpectContinue) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo 7 abcdefg");

  ASSERT_TRUE(
      c.Send("PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto cont = c.Read(5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("ok"));
  r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /echo 2 ok");
}

TEST_F(ServerTest, HeadHasHeadersButNoBody) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(
      c.Send("HEAD /html HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.Read(5s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head->Header("content-length"), "33");
  // Had the HEAD answer carried a body, this would read it instead.
  auto next = c.Read(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/after");
}

TEST_F(ServerTest, ContentTypeAndFraming) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* length;
    const char* transfer;
  } cases[] = {
      {"/html", 200, "text/html; charset=utf-8", "33", ""},
      {"/png", 200, "image/png", "16", ""},
      {"/plain", 200, "text/plain; charset=utf-8", "6", ""},
      {"/typed", 200, "application/json", "6", ""},
      {"/empty", 204, "", "", ""},
      {"/big", 200, "text/plain; charset=utf-8", "", "chunked"},
  };
  Conn c("127.0.0.1", port_);
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.Read(5s);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->Header("content-type"), k.type) << k.path;
    EXPECT_EQ(r->Header("content-length"), k.length) << k.path;
    EXPECT_EQ(r->Header("transfer-encoding"), k.transfer) << k.path;
  }
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto big = c.Read(5s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, std::string(200 * 1024, 'x'));

  // HTTP/1.0: keep-alive on request; a streamed body ends with the connection.
  Conn old("127.0.0.1", port_);
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = old.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->Header("connection"), "keep-alive");
  ASSERT_TRUE(old.Send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = old.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 200u * 1024);
  EXPECT_TRUE(old.ReadUntilClose(5s));
}

TEST_F(ServerTest, StaticBodiesAreSentWhole) {
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  } cases[] = {
      {"/static", std::string(StaticBytes()), "text/plain; charset=utf-8"},
      // A piece inside bytes already sent once.
      {"/static-part", std::string(StaticBytes().substr(1000, 20000)), "text/plain; charset=utf-8"},
      {"/static-then-more", "<!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
  };
  Conn c("127.0.0.1", port_);
  for (int round = 0; round < 2; ++round) {
    for (const Case& k : cases) {
      ASSERT_TRUE(c.Send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = c.Read(5s);
      ASSERT_TRUE(r) << k.path;
      EXPECT_EQ(r->status, 200) << k.path;
      EXPECT_EQ(r->Header("content-type"), k.type) << k.path;
      EXPECT_EQ(r->Header("content-length"), std::to_string(k.body.size())) << k.path;
      EXPECT_TRUE(r->body == k.body) << k.path << ": " << r->body.size() << " bytes";
    }
  }
  // Clients leaving before the answer is out do not take the server down.
  for (int i = 0; i < 5; ++i) {
    Conn gone("127.0.0.1", port_);
    ASSERT_TRUE(gone.Send("GET /static HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  std::this_thread::sleep_for(100ms);
  // HEAD: the length of the whole, and no body before the next answer.
  ASSERT_TRUE(
      c.Send("HEAD /static HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.Read(5s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), std::to_string(StaticBytes().size()));
  auto next = c.Read(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/after");
}

TEST_F(ServerTest, LargeRequestsArriveWhole) {
  // Header blocks and bodies larger than one small read, pipelined behind each other.
  std::string value(3000, 'v');
  std::string body(5000, 'b');
  std::string req = "POST /echo HTTP/1.1\r\nHost: h\r\nX-Long: " + value +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send(req + req));
  for (int i = 0; i < 2; ++i) {
    auto r = c.Read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /echo 5000 bbbbbbbbbbbbbbbb");
  }
}

TEST_F(ServerTest, BadRequestsAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool then_end = false;  // the client ends its side after the request
  } cases[] = {
      {"garbage", "garbage\r\n\r\n", 400},
      {"no host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"star target", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: later\r\n\r\n", 417},
      {"header over 1 MiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n",
       413},
      {"head cut off by the end", "GET / HTTP/1.1\r\nHost: h\r\n", 400, true},
      {"body cut off by the end", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", 400,
       true},
  };
  for (const Case& k : cases) {
    Conn c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(k.request)) << k.name;
    if (k.then_end) ::shutdown(c.fd(), SHUT_WR);
    auto r = c.Read(5s);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->Header("connection"), "close") << k.name;
    EXPECT_TRUE(c.ReadUntilClose(5s)) << k.name;
  }
}

TEST_F(ServerTest, ClientGoingAwayEndsTheRequestContext) {
  {
    Conn c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(gate_.entered.get_future().wait_for(5s), std::future_status::ready);
  }  // closes the connection
  ASSERT_EQ(cancel_seen_.get_future().wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(cancelled_.load());
}

TEST_F(ServerTest, HandlerExceptionIsLoggedAndTheServerGoesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto old = log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c.ReadUntilClose(5s));
  auto r = proctest::Get(port_, "/fine");
  log::SetSink(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fine");
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http: panic serving 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST_F(ServerTest, GracefulShutdownFinishesInFlightAndRefusesNew) {
  Conn busy("127.0.0.1", port_);
  Conn idle("127.0.0.1", port_);
  ASSERT_TRUE(idle.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read(5s));
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(gate_.entered.get_future().wait_for(5s), std::future_status::ready);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { return server_->Shutdown(ctx); });
  // Serving ends at once; the idle connection is closed, new ones are refused.
  ASSERT_EQ(serve_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(idle.ReadUntilClose(5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Conn("127.0.0.1", port_).ok());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  gate_.open.set_value();
  auto r = busy.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_FALSE(shutdown.get());
  cancel();
}

TEST_F(ServerTest, ShutdownGivesTheContextErrorWhenItEndsFirst) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto old = log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Conn busy("127.0.0.1", port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(gate_.entered.get_future().wait_for(5s), std::future_status::ready);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_EQ(server_->Shutdown(ctx), ErrDeadlineExceeded);
  cancel();
  // What was still open is closed, and a line says so.
  EXPECT_TRUE(busy.ReadUntilClose(5s));
  gate_.open.set_value();
  log::SetSink(old);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " http: Shutdown: context deadline exceeded; closed 1 connections still busy\n"))
      << lines[0];
}

// A connection used again promptly keeps what it reads with between requests and gives that up
// after a second without one; either way it serves on, and a stop closes it at once.
TEST_F(ServerTest, ConnectionsInSteadyUseServeOnAcrossParking) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.ok());
  auto ask = [&](std::vector<std::string> paths) {
    std::string requests;
    for (const auto& p : paths) requests += "GET " + p + " HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(c.Send(requests));
    for (const auto& p : paths) {
      auto r = c.Read(5s);
      ASSERT_TRUE(r) << p;
      EXPECT_EQ(r->body, p);
    }
  };
  ask({"/1"});
  ask({"/2"});  // in steady use from here
  std::this_thread::sleep_for(1500ms);
  ask({"/3"});  // after waiting parked
  ask({"/4"});
  std::this_thread::sleep_for(1500ms);
  ask({"/5", "/6"});
  ask({"/7"});

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server_->Shutdown(ctx));  // not ErrDeadlineExceeded: it counted as idle
  cancel();
  EXPECT_TRUE(c.ReadUntilClose(1s));
}

// The request's context is made when the handler first asks for it, and still ends with the
// request.
TEST_F(ServerTest, RequestContextEndsWithTheRequest) {
  Conn c("127.0.0.1", port_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET /keep-context HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.Read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "kept");
    EXPECT_TRUE(same_context_.load());
    std::lock_guard lock(kept_mu_);
    EXPECT_EQ(kept_.Err(), ErrCanceled) << i;
  }
}

TEST_F(ServerTest, HalfSentHeadsDoNotHoldUpAStop) {
  Conn half("127.0.0.1", port_);
  ASSERT_TRUE(half.Send("GET /never HTTP/1.1\r\nHo"));
  Conn bodyless("127.0.0.1", port_);
  ASSERT_TRUE(bodyless.Send("\r\n"));
  std::this_thread::sleep_for(50ms);  // let the server read them
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server_->Shutdown(ctx));  // not ErrDeadlineExceeded
  cancel();
  std::string got;
  EXPECT_TRUE(half.ReadUntilClose(1s, &got));
  EXPECT_EQ(got, "");  // closed without an answer
}

TEST(ServerListenTest, BindErrorsReturnAtOnce) {
  auto h = HandlerFunc([](ResponseWriter&, Request&) {});
  Server first("127.0.0.1:0", h);
  ASSERT_FALSE(first.Listen());
  struct Case {
    std::string addr;
    const char* message;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(first.Port()), "bind: Address already in use"},
      {"nonsense", "listen tcp: address nonsense: missing port in address"},
      {"[::1]", "missing port in address"},
      {"::1:80", "too many colons in address"},
      {"[::1]x:80", "too many colons in address"},
      {"a]:80", "too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:65536", "invalid port"},
  };
  for (const Case& c : cases) {
    Server s(c.addr, h);
    auto start = std::chrono::steady_clock::now();
    Error err = s.ListenAndServe();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(err) << c.addr;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
  // After Shutdown has begun, serving is refused.
  Server closed("127.0.0.1:0", h);
  EXPECT_FALSE(closed.Shutdown(Context::Background()));
  EXPECT_EQ(closed.ListenAndServe(), ErrServerClosed);
}

TEST(ServerListenTest, AddressForms) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) { w.Write(r.remote_addr); });
  for (std::string addr : {":0", "[::]:0", "[::1]:0", "localhost:0"}) {
    Server s(addr, h);
    Error err = s.Listen();
    if (err && addr.find("::") != std::string::npos) {
      GTEST_LOG_(INFO) << "no IPv6 here: " << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << addr << ": " << err.Message();
    EXPECT_GT(s.Port(), 0);
    auto serving = std::async(std::launch::async, [&] { return s.Serve(); });
    if (addr != "[::1]:0") {
      // Every-interface listeners take IPv4 too; the peer shows as a plain IPv4 address.
      auto r = proctest::Get(s.Port(), "/");
      ASSERT_TRUE(r) << addr;
      EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
    }
    EXPECT_FALSE(s.Shutdown(Context::Background()));
    EXPECT_EQ(serving.get(), ErrServerClosed);
  }
}

// Each way to the kernel serves when asked for; io_uring only where this kernel allows it, and
// epoll with the reason otherwise.
TEST(ServerIoTest, ServesOnThePathAskedFor) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) { w.Write(r.remote_addr); });
  const bool uring_here = Ring::Probe().empty();
  struct Case {
    IoPath io;
    std::string path;
  };
  const Case cases[] = {{IoPath::kEpoll, "epoll"},
                        {IoPath::kUring, uring_here ? "io_uring" : "epoll"}};
  for (const Case& c : cases) {
    ServerOptions o;
    o.io = c.io;
    Server s("127.0.0.1:0", h, o);
    Server::IoInfo io = s.Io();
    EXPECT_EQ(io.path, c.path);
    EXPECT_EQ(io.refused.empty(), c.io == IoPath::kEpoll || uring_here) << io.refused;
    ASSERT_FALSE(s.Listen());
    auto serving = std::async(std::launch::async, [&] { return s.Serve(); });
    auto r = proctest::Get(s.Port(), "/");
    ASSERT_TRUE(r) << c.path;
    EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
    EXPECT_FALSE(s.Shutdown(Context::Background()));
    EXPECT_EQ(serving.get(), ErrServerClosed);
  }
}

}  // namespace
}  // namespace platform::http

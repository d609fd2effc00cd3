// The real service under bad input, resets and a stop under load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/proctest/conn.hpp"
#include "platform/proctest/process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::proctest::Conn;
using platform::proctest::Get;
using platform::proctest::Process;

// Starts the real binary, sends it hostile or broken traffic over raw connections and checks that
// it still serves and still exits with 0. The fixture gives each of its tests a fresh process and
// stops it with SIGINT afterwards, so a clean stop is part of those tests too. The two tests
// outside the fixture run their own process, because one measures the stop under traffic and the
// other needs a lowered descriptor limit.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = platform::proctest::FreePort();
    proc_ = std::make_unique<Process>(QUORVEL_BIN,
                                      std::map<std::string, std::optional<std::string>>{
                                          {"EV_HTTP", "127.0.0.1:" + std::to_string(port_)},
                                          {"EV_TRACE_ENDPOINT", std::nullopt},
                                          {"EV_TRACE_SAMPLE", std::nullopt}});
    // The log line is written before the listener is open, so the port is waited for as well; a
    // connection made between the two could be refused.
    ASSERT_TRUE(proc_->WaitFor("Listen on", 10s)) << proc_->Output();
    ASSERT_TRUE(platform::proctest::WaitListening(port_)) << proc_->Output();
  }

  // GoogleTest calls this even when SetUp or the test failed fatally, so the process is still told
  // to stop.
  void TearDown() override {
    proc_->Kill(SIGINT);
    auto status = proc_->Wait(10s);
    ASSERT_TRUE(status.has_value()) << proc_->Output();
    EXPECT_EQ(*status, 0) << proc_->Output();
  }

  // The service still answers a normal request.
  void ExpectHealthy() {
    // The count in the answer comes from the query, so a right body shows that routing, query
    // parsing and rendering still work, not just that the port is open.
    auto r = Get(port_, "/mailadm/clicked?times=1");
    ASSERT_TRUE(r.has_value()) << "no answer after bad input";
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("Clicked 1 times!"), std::string::npos) << r->body;
  }

  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// Each bad request is answered with a 4xx status or a closed connection, never a 5xx, a hang or
// anything from outside the compiled-in trees.
TEST_F(Service, BadInputIsAnsweredAndServiceGoesOn) {
  // 2 << 20 is 2,097,152 bytes of value in one header line; the URL below is 64 << 10, or 65,536,
  // letters after its slash.
  const std::string big_header = "X-Big: " + std::string(2 << 20, 'a') + "\r\n";
  const std::string long_url = "/" + std::string(64 << 10, 'a');
  struct Case {
    const char* name;
    // The exact bytes to send. Rows without "Connection: close" rely on the server to end the
    // connection by itself.
    std::string request;
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n"},
      {"missing version", "GET /\r\n\r\n"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"2 MiB header block", "GET / HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n"},
      {"64 KiB url", "GET " + long_url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"nul in path", "GET /%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"encoded slash dots",
       "GET /..%2f..%2fetc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"encoded dots",
       "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"backslashes", "GET /..\\..\\etc\\passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"bad range",
       "GET /layout.css HTTP/1.1\r\nHost: x\r\nRange: bytes=zz-1\r\nConnection: close\r\n\r\n"},
      {"unknown version", "GET / HTTP/3.7\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"http/0.9", "GET /\r\n"},
      {"bad chunk size",
       "POST /mailadm/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"bad content length", "POST /mailadm/ HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n"},
      {"malformed traceparent",
       "GET /mailadm/ HTTP/1.1\r\nHost: x\r\ntraceparent: 00-zz-yy-01\r\nConnection: "
       "close\r\n\r\n"},
      {"huge accept at metrics",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: " + std::string(100000, 'a') +
           ",*/*\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.ok());
    // The result is not checked: the server may refuse and close before it has taken all of a
    // large request, and a failed send is then a proper outcome.
    conn.Send(c.request);
    std::string out;
    ASSERT_TRUE(conn.ReadUntilClose(10s, &out)) << "connection left open";
    if (!out.empty()) {
      // "HTTP/1.1 " is 9 characters and the status 3 more, so 12 is the least that holds a status;
      // the number is read from offset 9, which gives 400 for "HTTP/1.1 400 Bad Request".
      ASSERT_GE(out.size(), 12u) << out.substr(0, 200);
      int status = std::atoi(out.c_str() + 9);
      // 505 is the one server-side status that names a fault of the request itself.
      EXPECT_TRUE(status < 500 || status == 505) << out.substr(0, 200);
      // "root:" is how the usual passwd file begins, the target of the traversal rows.
      EXPECT_EQ(out.find("root:"), std::string::npos) << "file from outside the trees";
    }
    // Checked after each row, inside its trace scope, so a failure names the input that did the
    // damage.
    ExpectHealthy();
  }
}

// Unread body bytes must not be taken for the next request. Each path gets 100,000 bytes on a
// connection that is then used again, and a second, ordinary request has to be understood.
TEST_F(Service, BodiesSentToEveryRouteAreIgnored) {
  for (const char* path : {"/", "/mailadm/", "/mailadm/clicked?times=3", "/metrics", "/layout.css",
                           "/api/v1/x", "/nothing"}) {
    SCOPED_TRACE(path);
    Conn conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.ok());
    std::string body(100000, 'b');
    conn.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = conn.Read(10s);
    ASSERT_TRUE(r.has_value());
    // A refusal such as 404 or 405 is accepted here; only server errors fail.
    EXPECT_LT(r->status, 500);
    // The connection stays usable after the body.
    conn.Send("GET /mailadm/clicked?times=7 HTTP/1.1\r\nHost: x\r\n\r\n");
    // The count 7 is used by no path in the list, so an answer left over from the first request
    // cannot pass for this one.
    auto r2 = conn.Read(10s);
    ASSERT_TRUE(r2.has_value());
    EXPECT_NE(r2->body.find("Clicked 7 times!"), std::string::npos);
  }
}

TEST_F(Service, AbruptResetsMidRequestAndMidResponse) {
  for (int i = 0; i < 20; ++i) {
    Conn mid_request("127.0.0.1", port_);
    // The head stops inside a header value, so the server is still waiting for the rest when the
    // connection goes.
    mid_request.Send("GET /htmx@1.9.2.js HTTP/1.1\r\nHost: x\r\nX-Partial: ");
    mid_request.Reset();
    Conn mid_response("127.0.0.1", port_);
    std::string many;
    // Fifty requests are sent without reading one answer, so that the server has plenty left to
    // write when the reset comes 2 ms later.
    for (int k = 0; k < 50; ++k) many += "GET /htmx@1.9.2.js HTTP/1.1\r\nHost: x\r\n\r\n";
    mid_response.Send(many);
    std::this_thread::sleep_for(2ms);
    mid_response.Reset();
  }
  ExpectHealthy();
}

// SIGINT while clients keep connections busy: every response that started arrives whole, new
// connections are refused once the stop began, and the process exits 0 in time.
TEST(StopUnderLoad, ResponsesCompleteAndExitIsClean) {
  int port = platform::proctest::FreePort();
  Process proc(QUORVEL_BIN, {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                             {"EV_TRACE_ENDPOINT", std::nullopt}});
  ASSERT_TRUE(proc.WaitFor("Listen on", 10s)) << proc.Output();
  ASSERT_TRUE(platform::proctest::WaitListening(port)) << proc.Output();

  const char* paths[] = {"/",
                         "/mailadm/",
                         "/mailadm/clicked?times=41",
                         "/metrics",
                         "/pure-min@3.0.0.css",
                         "/htmx@1.9.2.js",
                         "/favicon.ico",
                         "/nothing"};
  // Shared by the main thread and the eight clients, as are the two counters, hence atomic.
  std::atomic<bool> stop = false;
  std::atomic<int> complete = 0, torn = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and lives until the joins below.
    clients.emplace_back([&, t] {
      while (!stop) {
        Conn c("127.0.0.1", port);
        if (!c.ok()) return;  // refused: the stop has begun
        for (int k = 0; k < 50 && !stop; ++k) {
          // Each client starts at another path and goes round: client 3 at step 6 takes index 9 %
          // 8 = 1, "/mailadm/".
          const char* path = paths[(t + k) % std::size(paths)];
          if (!c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
          auto r = c.Read(10s);
          if (!r) break;  // closed between responses
          std::string cl = r->Header("content-length");
          // A body that differs from its declared length counts as torn. Answers without that
          // header are judged by status alone.
          if (!cl.empty() && r->body.size() != std::stoul(cl)) ++torn;
          if (r->status >= 500) ++torn;
          ++complete;
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  // Taken before the signal, so the measured time covers the whole stop. The wait of 10 s is
  // longer than the 5 s allowed, so a slow stop shows up as a time and not just as a missing
  // status.
  auto signalled = std::chrono::steady_clock::now();
  proc.Kill(SIGINT);
  auto status = proc.Wait(10s);
  auto took = std::chrono::steady_clock::now() - signalled;
  // The clients must be released and joined before the first ASSERT: returning early with a
  // joinable thread would terminate the test program.
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << proc.Output();
  EXPECT_LT(took, 5s);
  // Guards the torn check, which would hold trivially had there been no traffic.
  EXPECT_GT(complete.load(), 100);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(Conn("127.0.0.1", port).ok()) << "listener still open after exit";
  // The stop sequence of the log, in order.
  auto msgs = proc.Messages();
  std::vector<std::string> want = {"flushing logs...", "metrics stopped", "all stopped."};
  auto it = msgs.begin();
  for (const auto& w : want) {
    // The search goes on from the last match, so other messages may lie between, but a message
    // found only earlier counts as missing. After one miss the later ones fail too.
    it = std::find(it, msgs.end(), w);
    EXPECT_NE(it, msgs.end()) << "missing or out of order: " << w << "\n" << proc.Output();
  }
}

// Run with 256 descriptors, the service keeps serving new clients while half-sent request heads
// and idle keep-alive connections would hold every descriptor it has: the ones waiting longest
// make room, and a stop still ends at once.
TEST(DescriptorPressure, NewClientsAreServedWhileSlowClientsHoldEveryDescriptor) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Raises only the soft limit, and only if the hard limit allows it: the test itself holds 350
  // client sockets.
  if (lim.rlim_cur < 1024 && lim.rlim_max >= 1024) {
    lim.rlim_cur = 1024;  // this process holds the clients' ends
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  std::string script = ::testing::TempDir() + "/quorvel-nofile-256.sh";
  // exec replaces the shell, and prlimit in turn runs the binary in its place, so the signal sent
  // later reaches the service itself. The temporary stream closes at the end of the statement,
  // before the script is run.
  std::ofstream(script) << "#!/bin/sh\nexec prlimit --nofile=256 " << QUORVEL_BIN << "\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  int port = platform::proctest::FreePort();
  Process proc(script, {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                        {"EV_TRACE_ENDPOINT", std::nullopt}});
  ASSERT_TRUE(proc.WaitFor("Listen on", 10s)) << proc.Output();
  ASSERT_TRUE(platform::proctest::WaitListening(port)) << proc.Output();

  // Keeps every connection open to the end of the test; dropping one would free a descriptor in
  // the service.
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Conn>("127.0.0.1", port));
    ASSERT_TRUE(slow.back()->Send("GET /mailadm/clicked?times=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading the whole answer leaves the connection idle, not busy.
    ASSERT_TRUE(slow.back()->Read(5s));  // then idle, kept alive
  }
  // With the 50 idle ones this makes 350 connections, more than the 256 descriptors, so the
  // service can take the later ones only by giving up earlier ones.
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Conn>("127.0.0.1", port));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->Send("GET /mailadm/ HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = Get(port, "/mailadm/clicked?times=2", 10s);
    ASSERT_TRUE(r.has_value()) << "new client " << i << " not served\n" << proc.Output();
    EXPECT_EQ(r->status, 200);
  }
  // The slow connections are still held here, so the stop cannot count on the clients to leave.
  proc.Kill(SIGINT);
  auto status = proc.Wait(10s);
  ASSERT_TRUE(status.has_value()) << proc.Output();
  EXPECT_EQ(*status, 0) << proc.Output();
}

}  // namespace

// The HTTP server application in the real program: listen address, serving, and the exit
// status after an interrupt.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/proctest/conn.hpp"
#include "platform/proctest/process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::proctest::Process;

// Holds a TCP port on every interface, the way another program would.
class PortHolder {
 public:
  // ok_ becomes true only if both the bind and the listen succeed; a failed socket call leaves -1,
  // which makes the bind fail.
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Zero turns IPv6-only mode off, so the one socket takes the port for IPv4 as well and
    // conflicts with a bind to 127.0.0.1.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// No value and an empty string are passed on as they are, because the address test treats them as
// two cases.
std::map<std::string, std::optional<std::string>> Env(std::optional<std::string> http) {
  return {{"EV_HTTP", std::move(http)},
          {"EV_TRACE_ENDPOINT", std::nullopt},
          {"EV_TRACE_SAMPLE", std::nullopt}};
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
int CountContaining(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// Unset, empty and blank values all fall back to ":8080". A value that starts with a colon gets
// "[::]" put before it, so ":9000" is logged as "[::]:9000"; one with a host stays as given.
TEST(HTTPAppTest, ListenAddress) {
  int port = platform::proctest::FreePort();
  std::string p = std::to_string(port);
  struct Case {
    std::optional<std::string> value;
    std::string want;
    // Marks the rows that use the fixed default port, which another program on the machine may
    // hold.
    bool needs_8080;
  } cases[] = {
      {std::nullopt, "[::]:8080", true},
      {"", "[::]:8080", true},
      {"  \t", "[::]:8080", true},
      {":" + p, "[::]:" + p, false},
      {"127.0.0.1:" + p, "127.0.0.1:" + p, false},
      {"[::1]:" + p, "[::1]:" + p, false},
  };
  for (const Case& c : cases) {
    // The port is tried only for those rows. The holder is a temporary, gone once the condition is
    // evaluated, so the port is free again before the service starts.
    if (c.needs_8080 && !PortHolder(8080).ok()) {
      GTEST_LOG_(INFO) << "port 8080 is taken; skipping the default address case";
      continue;
    }
    Process proc(QUORVEL_BIN, Env(c.value));
    // The newline ends the match at the address; without it, a longer port number with the same
    // first digits would pass.
    ASSERT_TRUE(proc.WaitFor("Listen on " + c.want + "\n", 10s)) << proc.Output();
    // The line is logged before the listener opens. The pause gives the bind time to happen, so
    // that a failure would show as exit status 1.
    std::this_thread::sleep_for(100ms);
    proc.Kill(SIGINT);
    auto status = proc.Wait(6s);
    ASSERT_TRUE(status) << proc.Output();
    EXPECT_EQ(*status, 0) << c.want << "\n" << proc.Output();
  }
}

TEST(HTTPAppTest, ServesThroughTheCrossOriginLayerAndStopsCleanly) {
  int port = platform::proctest::FreePort();
  Process proc(QUORVEL_BIN, Env("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(proc.WaitFor("Listen on 127.0.0.1:", 10s)) << proc.Output();
  ASSERT_TRUE(platform::proctest::WaitListening(port)) << proc.Output();

  platform::proctest::Conn c("127.0.0.1", port);
  ASSERT_TRUE(c.ok());
  // Three requests go out in one write on one connection, and their answers must come back in the
  // order sent.
  ASSERT_TRUE(
      c.Send("GET /api/v1/nothing HTTP/1.1\r\nHost: h\r\nOrigin: https://x.test\r\n\r\n"
             "OPTIONS /api/v1/nothing HTTP/1.1\r\nHost: h\r\nOrigin: https://x.test\r\n"
             "Access-Control-Request-Method: delete\r\n\r\n"
             "GET /api/v1?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  // An actual request passes through the layer to the multiplexer, which finds no route; the
  // cross-origin headers are still on the 404.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->Header("vary"), "Origin");
  EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
  r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // Asked for in lower case, granted in upper case.
  EXPECT_EQ(r->Header("access-control-allow-methods"), "DELETE");
  r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  // The redirect to the path with a slash has to keep the query.
  EXPECT_EQ(r->Header("location"), "/api/v1/?q=1");

  proc.Kill(SIGINT);
  auto status = proc.Wait(6s);
  ASSERT_TRUE(status) << proc.Output();
  EXPECT_EQ(*status, 0) << proc.Output();
  // The idle keep-alive connection was closed by the stop.
  EXPECT_TRUE(c.ReadUntilClose(2s));
  EXPECT_FALSE(platform::proctest::Conn("127.0.0.1", port).ok());
}

// EV_ACCESS_LOG=1 writes one line per request, the server's own error answers among them, and
// counts dropped lines at "/metrics"; unset, the log has no such line and the count is absent.
TEST(HTTPAppTest, AccessLogOnlyWhenAsked) {
  for (bool on : {false, true}) {
    int port = platform::proctest::FreePort();
    auto env = Env("127.0.0.1:" + std::to_string(port));
    if (on) env["EV_ACCESS_LOG"] = "1";
    Process proc(QUORVEL_BIN, env);
    ASSERT_TRUE(proc.WaitFor("Listen on 127.0.0.1:", 10s)) << proc.Output();
    // The count of three lines below relies on this wait leaving no line in the access log.
    ASSERT_TRUE(platform::proctest::WaitListening(port)) << proc.Output();
    auto metrics = platform::proctest::Get(port, "/metrics");
    ASSERT_TRUE(metrics);
    // The counter has to be listed with the log on, even though this test makes nothing drop, and
    // be absent with it off.
    EXPECT_EQ(metrics->body.find("quorvel_access_log_dropped_total") != std::string::npos, on);
    auto missing = platform::proctest::Get(port, "/api/v1/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    platform::proctest::Conn bad("127.0.0.1", port);
    // A header line without a colon is refused by the server itself, before any handler runs.
    ASSERT_TRUE(bad.Send("GET /x HTTP/1.1\r\nBad Header\r\n\r\n"));
    EXPECT_TRUE(bad.ReadUntilClose(5s));

    proc.Kill(SIGINT);
    auto status = proc.Wait(6s);
    ASSERT_TRUE(status) << proc.Output();
    EXPECT_EQ(*status, 0) << proc.Output();
    // Collected only after the exit, since the stop writes out what the access log still holds.
    std::vector<std::string> lines;
    for (const std::string& line : proc.Messages()) {
      if (line.find(" - - [") != std::string::npos) lines.push_back(line);
    }
    if (!on) {
      EXPECT_TRUE(lines.empty()) << proc.Output();
      continue;
    }
    // Each line is written once its answer went, on the I/O thread that sent it: the next
    // request's, on another thread, may come first.
    ASSERT_EQ(lines.size(), 3u) << proc.Output();
    // The number after the status is the body length: "404 page not found" with its newline is 19
    // bytes, "400 Bad Request" is 15. The patterns are looked up in any order.
    for (const char* want :
         {"\"GET /metrics\" 200 ", "\"GET /api/v1/nothing\" 404 19 ", "\"GET /x\" 400 15 "}) {
      EXPECT_EQ(CountContaining(lines, want), 1) << want << "\n" << proc.Output();
    }
    EXPECT_EQ(CountContaining(proc.Messages(), "#  EV_ACCESS_LOG = 1"), 1) << proc.Output();
  }
}

TEST(HTTPAppTest, ListenFailureKeepsRunningUntilInterruptThenExitsOne) {
  int port = platform::proctest::FreePort();
  // Lives to the end of the test, so the port stays taken while the first row's process tries to
  // bind it.
  PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port), "bind: Address already in use"},
      {"nonsense", "address nonsense: missing port in address"},
  };
  for (const Case& c : cases) {
    Process proc(QUORVEL_BIN, Env(c.addr));
    // Also logged when listening fails, because the start hook writes it before it tries the
    // address.
    ASSERT_TRUE(proc.WaitFor("Listen on " + c.addr, 10s)) << proc.Output();
    // The failed start hook does not end the process.
    EXPECT_FALSE(proc.Wait(500ms).has_value()) << proc.Output();
    proc.Kill(SIGINT);
    auto status = proc.Wait(6s);
    ASSERT_TRUE(status) << proc.Output();
    // The listen error is not the server-closed one, so runResult keeps it and main returns 1.
    EXPECT_EQ(*status, 1) << proc.Output();
    auto msgs = proc.Messages();
    // Exactly one line: the error must not be reported both when the hook fails and again at the
    // exit.
    EXPECT_EQ(CountContaining(msgs, c.error), 1) << proc.Output();
    EXPECT_EQ(CountContaining(msgs, "listen tcp"), 1) << proc.Output();
  }
}

}  // namespace

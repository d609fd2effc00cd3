// Requests a hostile client would send, over real sockets: each is answered with the right
// status (carrying Date) and closed, never smuggles a second request through, and costs the
// server little memory however large it is.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/http/fileserver.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/server.hpp"
#include "platform/http/servertest.hpp"
#include "platform/proctest/conn.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using proctest::Conn;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The resident set of this process (where the server runs), in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a hostile client sends: head, then filler repeated until filler_bytes have gone (or the
// server has answered), then tail.
struct Attack {
  std::string head;
  std::string filler;
  std::size_t filler_bytes = 0;
  std::string tail;
};

// Sends the attack while reading what comes back; stops sending once an answer arrives and
// gives everything read until the server closes (or 10 s pass).
std::string Send(int port, const Attack& a) {
  Conn c("127.0.0.1", port);
  if (!c.ok()) return "";
  std::string piece;
  while (!a.filler.empty() && piece.size() < (64u << 10)) piece += a.filler;
  std::string out;
  std::size_t head_sent = 0, filler_sent = 0, tail_sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool sending = true;
  char buf[16 << 10];
  while (std::chrono::steady_clock::now() < deadline) {
    std::string_view next;
    if (head_sent < a.head.size()) {
      next = std::string_view(a.head).substr(head_sent);
    } else if (filler_sent < a.filler_bytes) {
      next =
          std::string_view(piece).substr(0, std::min(piece.size(), a.filler_bytes - filler_sent));
    } else if (tail_sent < a.tail.size()) {
      next = std::string_view(a.tail).substr(tail_sent);
    }
    if (!out.empty() || next.empty()) sending = false;
    pollfd p{c.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(c.fd(), next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) sending = false;
      if (n <= 0) continue;
      auto sent = static_cast<std::size_t>(n);
      if (head_sent < a.head.size()) {
        head_sent += sent;
      } else if (filler_sent < a.filler_bytes) {
        filler_sent += sent;
      } else {
        tail_sent += sent;
      }
    }
  }
  return out;
}

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.")) return 0;
  return std::atoi(answer.c_str() + 9);
}

std::size_t CountOf(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class ServerLimitsTest : public ServingTest {
 protected:
  void SetUp() override {
    // Answers with the request's host and header fields, one per line.
    auto handler = HandlerFunc([](ResponseWriter& w, Request& r) {
      std::string out = "host=" + r.host + "\n";
      for (const auto& [k, v] : r.header.Fields()) out += k + ": " + v + "\n";
      out += "body=" + std::to_string(r.body.size()) + "\n";
      w.Write(out);
    });
    Serve(handler);
  }
};

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(ServerLimitsTest, MalformedFramingIsAnsweredAndClosedWithNothingSmuggled) {
  // Each request is followed by a second one, which must never be answered.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/1.0 with chunked and keep-alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"a coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"two fields adding up to a coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked"
       "\r\n\r\n0\r\n\r\n",
       501},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"a coding alone", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"length beside chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 1\r\n\r\na", 400},
      {"a signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\na", 400},
      {"blank inside the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bare LF in the head", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"bare LF after a field", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
      {"bare CR in a field", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {"bare LF ending a chunk", kChunkedHead + "1\r\na\n0\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"folded field line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400},
      {"control byte in a value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 34),
       400},
      {"chunk size not hex", kChunkedHead + "zz\r\n", 400},
      {"chunk extension without semicolon", kChunkedHead + "1 x\r\na\r\n0\r\n\r\n", 400},
      {"chunk data longer than its size", kChunkedHead + "1\r\nab\r\n0\r\n\r\n", 400},
      {"chunk size past the body limit", kChunkedHead + "ffffffffffffffffff\r\n", 413},
      {"malformed trailer field", kChunkedHead + "0\r\nno colon\r\n\r\n", 400},
      {"too many fields",
       [] {
         std::string r = "GET / HTTP/1.1\r\nHost: h\r\n";
         for (std::size_t i = 0; i < kMaxHeaderFields; ++i) r += "a:\r\n";
         return r + "\r\n";
       }(),
       431},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"chunk size followed by blanks alone", kChunkedHead + "2 \t\r\nab\r\n0\r\n\r\n", 400},
      {"blank after a chunk extension", kChunkedHead + "2;a=b \r\nab\r\n0\r\n\r\n", 400},
      {"chunk extension without a value after =", kChunkedHead + "2;a=\r\nab\r\n0\r\n\r\n", 400},
      {"chunk extension name not a token", kChunkedHead + "2;a@b\r\nab\r\n0\r\n\r\n", 400},
      {"unterminated quoted chunk extension", kChunkedHead + "2;a=\"b\r\nab\r\n0\r\n\r\n", 400},
      {"codings past the list bound",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked" + std::string(100, ',') +
           "gzip\r\n\r\n0\r\n\r\n",
       400},
      {"an expectation this server cannot meet",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\nContent-Length: 1\r\n\r\na", 417},
      {"100-continue beside another expectation",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: foo, 100-continue\r\nContent-Length: 1\r\n\r\na",
       417},
      {"100-continue and another expectation in two fields",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nExpect: foo\r\n"
       "Content-Length: 1\r\n\r\na",
       417},
      {"CONNECT to an authority",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 501},
      {"CONNECT to a path", "CONNECT /mailadm/clicked?times=5 HTTP/1.1\r\nHost: h\r\n\r\n", 501},
  };
  for (const Case& k : cases) {
    std::string got = Send(port_, {k.request + kNext, "", 0, ""});
    EXPECT_EQ(StatusOf(got), k.status) << k.name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("\r\nDate: "), std::string::npos) << k.name;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << k.name;
    EXPECT_EQ(CountOf(got, "HTTP/1."), 1u) << k.name << ": " << got;
  }
}

// The server's own answers to HEAD end with their head, whatever the status: a byte after it
// would be read as the start of the next answer.
TEST_F(ServerLimitsTest, OwnAnswersToHeadCarryNoBody) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"malformed length", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n", 400},
      {"body past the limit",
       "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
           "\r\n\r\n",
       413},
      {"an expectation this server cannot meet",
       "HEAD / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\n\r\n", 417},
      {"too many fields",
       [] {
         std::string r = "HEAD / HTTP/1.1\r\nHost: h\r\n";
         for (std::size_t i = 0; i < kMaxHeaderFields; ++i) r += "a:\r\n";
         return r + "\r\n";
       }(),
       431},
      {"a coding before chunked",
       "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"HTTP/2 request line", "HEAD / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
  };
  for (const Case& k : cases) {
    std::string got = Send(port_, {k.request, "", 0, ""});
    EXPECT_EQ(StatusOf(got), k.status) << k.name << ": " << got;
    EXPECT_NE(got.find("\r\nContent-Length: "), std::string::npos) << k.name;
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << k.name << ": " << got;
    EXPECT_EQ(CountOf(got, "\r\n\r\n"), 1u) << k.name << ": " << got;
  }
}

TEST_F(ServerLimitsTest, WellFormedEdgesAreServed) {
  struct Case {
    const char* name;
    std::string request;
    std::string body_has;
  } cases[] = {
      {"chunk extensions and trailer fields",
       kChunkedHead + "3;a=b;c=\"d e\"\r\nabc\r\n0;x\r\nX-Sum: 1\r\n\r\n", "body=3\n"},
      {"upper-case hex and coding name",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "body=10\n"},
      {"empty lines before the request", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "host=h\n"},
      {"repeated equal lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       "body=2\n"},
      {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\n", "host=\n"},
      {"blanks around a chunk extension's ; and =",
       kChunkedHead + "3 ;a = b\t; c=\"d\\\"e\"\r\nabc\r\n0 ; z\r\n\r\n", "body=3\n"},
      {"an empty expectation list", "GET / HTTP/1.1\r\nHost: h\r\nExpect: ,\r\n\r\n", "host=h\n"},
  };
  for (const Case& k : cases) {
    Conn c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(k.request)) << k.name;
    auto r = c.Read(5s);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 200) << k.name;
    EXPECT_NE(r->body.find(k.body_has), std::string::npos) << k.name << ": " << r->body;
  }
}

TEST_F(ServerLimitsTest, TrailerFieldsNeverBecomeHeaderFields) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send(kChunkedHead +
                     "2\r\nhi\r\n0\r\nOrigin: http://evil.example\r\n"
                     "Host: evil.example\r\ntraceparent: 00-0af7651916cd43dd8448eb211c80319c-"
                     "b7ad6b7169203331-01\r\nConnection: close\r\n\r\n" +
                     kNext));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "host=h\nHost: h\nTransfer-Encoding: chunked\nbody=2\n");
  // A trailer's "Connection: close" does not end the connection either.
  auto next = c.Read(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerLimitsTest, HugeRequestsAreRefusedEarlyAndCostLittleMemory) {
  std::string tiny_fields;
  for (int i = 0; i < 1000; ++i) tiny_fields += "a:\r\n";
  struct Case {
    const char* name;
    Attack attack;
    int status;
    std::size_t may_hold = 8u << 20;  // what the server may keep (allocators keep freed room)
  } cases[] = {
      {"40 MiB chunk extension",
       {kChunkedHead + "5;", "a", 40u << 20, "\r\nhello\r\n0\r\n\r\n"},
       400},
      {"40 MiB trailer section of tiny fields",
       {kChunkedHead + "2\r\nhi\r\n0\r\n", tiny_fields, 40u << 20, "\r\n"},
       431},
      {"40 MiB header field",
       {"GET / HTTP/1.1\r\nHost: h\r\nX: ", "v", 40u << 20, "\r\n\r\n"},
       431},
      // 250,000 fields of four bytes: just under the header block's limit.
      {"250,000 tiny header fields",
       {"GET / HTTP/1.1\r\nHost: h\r\n", tiny_fields, 250000 * 4, "\r\n"},
       431},
      {"a request line past the limit", {"GET /", "a", 2u << 20, " HTTP/1.1\r\n\r\n"}, 431},
      {"empty lines past the limit", {"", "\r\n", 2u << 20, "GET / HTTP/1.1\r\n\r\n"}, 431},
      {"a body past the limit",
       {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
        "fff0\r\n" + std::string(0xfff0, 'b') + "\r\n", 40u << 20, "0\r\n\r\n"},
       413,
       2 * kMaxBodyBytes + (8u << 20)},
  };
  for (const Case& k : cases) {
    std::size_t before = ResidentBytes();
    std::string got = Send(port_, k.attack);
    std::size_t after = ResidentBytes();
    EXPECT_EQ(StatusOf(got), k.status) << k.name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("\r\nDate: "), std::string::npos) << k.name;
    // Without bounds each of these cost the server tens to hundreds of MiB. (Sanitizers keep
    // shadow memory and freed blocks of their own: there the figure says nothing.)
    if (!kSanitized) {
      EXPECT_LT(after, before + k.may_hold)
          << k.name << ": grew by " << (after - before) / 1024 << " KiB";
    }
  }
}

// Descriptors this process holds open.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Serves a file tree under a low limit on descriptors, which the server takes its own bounds
// from when it starts.
class FewDescriptorsTest : public ServingTest {
 protected:
  static constexpr rlim_t kLimit = 256;
  void SetUp() override {
    // The server raises the limit to the hard one the first time it listens, and only then:
    // done first, the low limit below stays in force for it.
    RaiseOpenFileLimit();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    if (saved_.rlim_max < kLimit) GTEST_SKIP() << "hard descriptor limit below " << kLimit;
    rlimit low = saved_;
    low.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    restore_ = true;
    for (std::size_t i = 0; blob_.size() < (96u << 10); ++i) blob_ += std::to_string(i) + ",";
    files_.push_back({"big.txt", 0, blob_.size()});
    Serve(FileServer(embed::FS(blob_.data(), files_)));
  }
  void TearDown() override {
    ServingTest::TearDown();
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  rlimit saved_{};
  bool restore_ = false;
  std::string blob_;
  std::vector<embed::File> files_;
};

// A body's room never passes its announced length, whatever the pieces it comes in: the
// server's budget counts that room, and a body that fits it must not be refused for growing.
TEST(RequestParserBody, RoomStaysWithinTheAnnouncedLength) {
  struct Case {
    std::size_t length;
    std::size_t first, piece;  // as the server reads: a small buffer, then larger pieces
  } cases[] = {{400'000, 256, 64 << 10},
               {262'657, 256, 64 << 10},
               {1'000, 100, 100},
               {3'000'000, 256, 64 << 10}};
  for (const Case& c : cases) {
    ParsedRequest req;
    RequestParser parser(req);
    std::string head =
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n";
    ASSERT_EQ(parser.Put(head), head.size());
    std::string body(c.length, 'b');
    for (std::size_t at = 0, n = c.first; at < body.size(); at += n, n = c.piece) {
      n = std::min(n, body.size() - at);
      ASSERT_EQ(parser.Put(std::string_view(body).substr(at, n)), n);
      EXPECT_LE(req.body.capacity(), c.length) << c.length << " after " << at + n;
    }
    EXPECT_TRUE(parser.Done());
    EXPECT_EQ(req.body, body);
  }
}

TEST_F(FewDescriptorsTest, DistinctRangesCostNoDescriptors) {
  Conn c("127.0.0.1", port_);
  // The whole file once: its body may take a file of its own, as every whole body may.
  ASSERT_TRUE(c.Send("GET /big.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto whole = c.Read(5s);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body, blob_);
  std::size_t before = OpenDescriptors();
  constexpr std::size_t kLength = 32 << 10;
  for (std::size_t i = 0; i < 300; ++i) {
    std::size_t first = i * 97;
    ASSERT_TRUE(c.Send("GET /big.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=" + std::to_string(first) +
                       "-" + std::to_string(first + kLength - 1) + "\r\n\r\n"));
    auto r = c.Read(5s);
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 206) << i;
    ASSERT_EQ(r->body, blob_.substr(first, kLength)) << i;
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace platform::http

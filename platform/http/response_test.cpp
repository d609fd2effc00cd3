#include "platform/http/response.hpp"

#include <gtest/gtest.h>

#include "platform/http/httptest.hpp"

namespace platform::http {
namespace {

// An output that takes at most `room` bytes in all (then reports a full socket), or fails.
class FakeOutput : public Output {
 public:
  explicit FakeOutput(std::size_t room, bool gone = false) : room_(room), gone_(gone) {}
  std::ptrdiff_t TrySend(std::string_view data) override {
    if (gone_) return -1;
    std::size_t n = std::min(room_, data.size());
    taken.append(data.substr(0, n));
    room_ -= n;
    return static_cast<std::ptrdiff_t>(n);
  }
  std::string taken;

 private:
  std::size_t room_;
  bool gone_;
};

// The body of a whole answer as a client reads it (Content-Length, chunked or to the end).
std::string DecodeBody(const std::string& wire) {
  std::size_t end = wire.find("\r\n\r\n");
  std::string head = wire.substr(0, end);
  std::string rest = wire.substr(end + 4);
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string body;
  for (std::size_t at = 0;;) {
    std::size_t eol = rest.find("\r\n", at);
    std::size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (size == 0) return rest.substr(eol) == "\r\n\r\n" ? body : "bad end";
    body += rest.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

TEST(ResponseTest, FramingWhateverTheOutputTakes) {
  std::string large;
  for (int i = 0; large.size() < 3 * kBodyBuffer; ++i) large += std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::size_t body_size;
    bool http10;
    std::size_t room;  // bytes the output takes while the handler runs
    const char* framing;
    bool closes;
  } cases[] = {
      {"small", 100, false, 0, "Content-Length: 100", false},
      {"large, peer reading", large.size(), false, SIZE_MAX, "Transfer-Encoding: chunked", false},
      {"large, peer reading slowly", large.size(), false, 5000, "Transfer-Encoding: chunked",
       false},
      // A peer that never reads: nothing waits, the answer stays buffered for later.
      {"large, peer not reading", large.size(), false, 0, "Transfer-Encoding: chunked", false},
      // No length, no coding: the body ends with the connection.
      {"large on HTTP/1.0", large.size(), true, 5000, "HTTP/1.0 200 OK", true},
  };
  for (const Case& k : cases) {
    Request r = NewRequest("GET", "/");
    if (k.http10) r.proto_minor = 0;
    ResponseRoom room;
    FakeOutput out(k.room);
    Response w(room, out, r);
    std::string body = large.substr(0, k.body_size);
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      EXPECT_EQ(w.Write(body.substr(at, 1000)), std::min<std::size_t>(1000, body.size() - at));
    }
    EXPECT_EQ(w.Finish(), k.closes) << k.name;
    std::string wire = out.taken + std::string(w.Head()) + std::string(w.Body());
    EXPECT_NE(wire.find(std::string(k.framing) + "\r\n"), std::string::npos)
        << k.name << ": " << wire.substr(0, 200);
    EXPECT_EQ(DecodeBody(wire), body) << k.name;
    EXPECT_EQ(w.Sent()->body_bytes, body.size()) << k.name;
  }
}

TEST(ResponseTest, PeerGoneStopsTakingAndCloses) {
  Request r = NewRequest("GET", "/");
  ResponseRoom room;
  FakeOutput out(0, /*gone=*/true);
  Response w(room, out, r);
  std::string piece(kBodyBuffer, 'x');
  EXPECT_EQ(w.Write(piece), piece.size());  // still buffered
  EXPECT_EQ(w.Write(piece), 0u);            // streaming begins and finds the peer gone
  EXPECT_EQ(w.Write(piece), 0u);
  EXPECT_TRUE(w.Finish());
  EXPECT_EQ(w.Body(), "");
}

}  // namespace
}  // namespace platform::http

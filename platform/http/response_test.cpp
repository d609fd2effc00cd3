/*
 * Checks the bytes a client would receive from Response and from OwnAnswer, without a socket. An
 * in-memory output stands in for the connection: it collects what is streamed while the handler
 * runs, and its byte budget plays a fast, slow, stalled or vanished peer. After Finish, the tests
 * join those bytes with what is left in Head and Body, decode the framing and compare the result
 * with what was written. The HEAD test runs one handler under both methods and holds the two heads
 * against each other, setting aside the Date line, whose value depends on the clock.
 */
#include "platform/http/response.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/http/httptest.hpp"

namespace platform::http {
namespace {

// An output that takes at most `room` bytes in all (then reports a full socket), or fails.
class FakeOutput : public Output {
 public:
  explicit FakeOutput(std::size_t room, bool gone = false) : room_(room), gone_(gone) {}
  std::ptrdiff_t TrySend(std::string_view data) override {
    if (gone_) return -1;
    // Once the budget is spent this gives 0, not -1: Flush then stops its loop and keeps the rest
    // buffered, where -1 would make it drop the answer.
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
  // The rest is returned as it came, with no check against Content-Length, so a caller that
  // compares bodies also catches missing or surplus bytes.
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string body;
  for (std::size_t at = 0;;) {
    std::size_t eol = rest.find("\r\n", at);
    // Chunk sizes are hexadecimal: a 1000-byte write is framed as "3e8", its bytes and a line end.
    // With at 0, eol is 3 and the next chunk starts at 3 + 2 + 1000 + 2 = 1007.
    std::size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    // The zero chunk must be followed by exactly one blank line and nothing more, so a missing
    // terminator or trailing bytes spoil the comparison.
    if (size == 0) return rest.substr(eol) == "\r\n\r\n" ? body : "bad end";
    body += rest.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

TEST(ResponseTest, FramingWhateverTheOutputTakes) {
  std::string large;
  // Running numbers rather than one repeated character, so that a lost, doubled or reordered piece
  // changes the text. The length ends just past 196608 bytes, well beyond what is buffered.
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
    // The Response keeps references to room and out, so both are declared before it and outlive
    // it.
    ResponseRoom room;
    FakeOutput out(k.room);
    Response w(room, out, r);
    std::string body = large.substr(0, k.body_size);
    // Pieces of 1000 bytes cross the limit midway: 65 writes make 65000 bytes, still buffered, and
    // the 66th makes 66000, over 65536, which starts the streaming with all of them as the first
    // chunk.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      // The full count is expected even when the output takes nothing, because untaken bytes are
      // buffered and count as written.
      EXPECT_EQ(w.Write(body.substr(at, 1000)), std::min<std::size_t>(1000, body.size() - at));
    }
    EXPECT_EQ(w.Finish(), k.closes) << k.name;
    // Wire order. A streamed answer has its head moved into the streamed bytes, so Head() is empty
    // by now; an answer that was not streamed has left out.taken empty.
    std::string wire = out.taken + std::string(w.Head()) + std::string(w.Body());
    EXPECT_NE(wire.find(std::string(k.framing) + "\r\n"), std::string::npos)
        << k.name << ": " << wire.substr(0, 200);
    EXPECT_EQ(DecodeBody(wire), body) << k.name;
    // Counts the handler's bytes only: the head and the chunk framing are not part of it.
    EXPECT_EQ(w.Sent()->body_bytes, body.size()) << k.name;
  }
}

TEST(ResponseTest, PeerGoneStopsTakingAndCloses) {
  Request r = NewRequest("GET", "/");
  ResponseRoom room;
  FakeOutput out(0, /*gone=*/true);
  Response w(room, out, r);
  // Exactly the buffer's size: streaming starts only above it, so the first write succeeds without
  // touching the output.
  std::string piece(kBodyBuffer, 'x');
  EXPECT_EQ(w.Write(piece), piece.size());  // still buffered
  EXPECT_EQ(w.Write(piece), 0u);            // streaming begins and finds the peer gone
  EXPECT_EQ(w.Write(piece), 0u);
  EXPECT_TRUE(w.Finish());
  // The failed flush cleared the buffer, and Finish adds no closing chunk after a failure.
  EXPECT_EQ(w.Body(), "");
}

// The whole wire form of an answer.
std::string Wire(const FakeOutput& out, const Response& w) {
  return out.taken + std::string(w.Head()) + std::string(w.Body());
}

std::string WithoutDate(std::string head) {
  std::size_t at = head.find("\r\nDate: ");
  // Erases from the line end before Date up to the one after it, which stays, so the neighbouring
  // lines remain properly separated.
  if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
  return head;
}

TEST(ResponseTest, HeadGetsTheHeadersOfGetAndNeverABody) {
  // Static because WriteStatic keeps a view instead of a copy, and because the handlers below are
  // plain function pointers, whose lambdas cannot capture.
  static const std::string kLarge(3 * kBodyBuffer, 'L');
  struct Case {
    const char* name;
    void (*handler)(ResponseWriter&);
  } cases[] = {
      {"small body, sniffed type", [](ResponseWriter& w) { w.Write("<!doctype html><p>hi"); }},
      {"body past the buffer", [](ResponseWriter& w) { w.Write(kLarge); }},
      {"process-lifetime body", [](ResponseWriter& w) { w.WriteStatic(kLarge); }},
      {"static body, then more",
       [](ResponseWriter& w) {
         w.WriteStatic(kLarge);
         // Makes the Response copy the static bytes into its buffer. For GET the total of 196612
         // bytes is then streamed; for HEAD only the first 512 are kept, while the count still
         // covers them all.
         w.Write("tail");
       }},
      {"declared length",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "5");
         w.Write("hello");
       }},
      {"error answer", [](ResponseWriter& w) { WriteError(w, "404 page not found", 404); }},
      {"status alone", [](ResponseWriter& w) { w.WriteHeader(418); }},
  };
  for (const Case& k : cases) {
    std::string wire[2];
    for (int i = 0; i < 2; ++i) {
      Request r = NewRequest(i == 0 ? "GET" : "HEAD", "/");
      ResponseRoom room;
      // Unlimited room, so a streamed GET leaves nothing waiting.
      FakeOutput out(SIZE_MAX);
      Response w(room, out, r);
      k.handler(w);
      w.Finish();
      wire[i] = Wire(out, w);
    }
    const std::string& get = wire[0];
    const std::string& head = wire[1];
    std::size_t end = head.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << k.name;
    EXPECT_EQ(end + 4, head.size()) << k.name << ": a body follows the head: " << head;
    std::string get_head = get.substr(0, get.find("\r\n\r\n") + 4);
    std::string get_body = DecodeBody(get);
    if (get_head.find("Transfer-Encoding: chunked") != std::string::npos) {
      // GET streamed what HEAD can count: HEAD declares the length GET sent.
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(get_body.size()) + "\r\n"),
                std::string::npos)
          << k.name << ": " << head;
      // Only the version and status, as in "HTTP/1.1 200", since the framing lines differ by
      // design.
      EXPECT_EQ(head.substr(0, 12), get_head.substr(0, 12)) << k.name;
    } else {
      // A handler that writes nothing may be one that skips the body for HEAD: its length is
      // not known, so none is declared.
      if (get_body.empty()) get_head.erase(get_head.find("\r\nContent-Length: 0"), 19);
      EXPECT_EQ(WithoutDate(head), WithoutDate(get_head)) << k.name;
    }
  }
}

TEST(OwnAnswerTest, EveryServerWrittenStatusWithAndWithoutBody) {
  struct Case {
    int status;
    const char* body;
  } cases[] = {
      {400, "400 Bad Request"},        {413, "413 Request Entity Too Large"},
      {417, "417 Expectation Failed"}, {431, "431 Request Header Fields Too Large"},
      {501, "501 Not Implemented"},    {505, "505 HTTP Version Not Supported"},
      {408, "408 Request Timeout"},    {503, "503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    std::string get = OwnAnswer(c.status, false);
    std::string head = OwnAnswer(c.status, true);
    std::string status_line = "HTTP/1.1 " + std::string(c.body) + "\r\n";
    EXPECT_TRUE(get.starts_with(status_line)) << get;
    // Each line is searched with the line ends around it, so a length of 15 cannot match inside
    // 150; Date has only its start, as its value varies.
    for (const std::string& line :
         {std::string("\r\nContent-Type: text/plain; charset=utf-8\r\n"),
          "\r\nContent-Length: " + std::to_string(std::string_view(c.body).size()) + "\r\n",
          std::string("\r\nConnection: close\r\n"), std::string("\r\nDate: ")}) {
      EXPECT_NE(get.find(line), std::string::npos) << c.status << ": " << line;
    }
    EXPECT_TRUE(get.ends_with("\r\n\r\n" + std::string(c.body))) << get;
    // HEAD: the same head, the length of the body GET gets, and nothing after it.
    EXPECT_EQ(WithoutDate(head), WithoutDate(get.substr(0, get.size() - std::strlen(c.body))))
        << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_EQ(OwnAnswerBodyBytes(get), std::strlen(c.body)) << get;
    EXPECT_EQ(OwnAnswerBodyBytes(head), 0u) << head;
  }
}

}  // namespace
}  // namespace platform::http

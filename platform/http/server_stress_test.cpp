// Thousands of connections driven through every state of their life at once, against one
// server: idle past the parking delay and then closed together, reset in the middle of an
// answer, half-closed after a request, pipelined while being parked, slow readers of large
// answers, short connections churned, heads and bodies that stall, all under a connection bound
// low enough that the server must shed some of them. Every answer that arrives must be whole
// and right; afterwards the server holds no more descriptors than before and still answers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/proctest/conn.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
// The thread sanitizer runs everything many times slower (about 25 s for both tests at 4,000 on
// 15 cores): half the connections there, the same states.
constexpr int kClients = kThreadSanitized ? 2000 : 4000;
constexpr std::size_t kBigAnswer = 256 << 10;

std::string BigBody() {
  std::string s(kBigAnswer, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i / 13) % 26);
  return s;
}

// The descriptors the process has open.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One answer taken off the front of buf, when it has all come: its status and body.
struct Answer {
  int status = 0;
  std::string body;
};
enum class Took { kWhole, kPartial, kMalformed };

Took TakeAnswer(std::string& buf, Answer* out) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return Took::kPartial;
  if (buf.compare(0, 9, "HTTP/1.1 ") != 0) return Took::kMalformed;
  std::string head = buf.substr(0, end);
  out->status = std::atoi(head.c_str() + 9);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::size_t at = end + 4;
  out->body.clear();
  if (out->status == 100) {
    buf.erase(0, at);
    return Took::kWhole;
  }
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t le = buf.find("\r\n", at);
      if (le == std::string::npos) return Took::kPartial;
      std::size_t size = std::strtoul(buf.c_str() + at, nullptr, 16);
      if (buf.size() < le + 2 + size + 2) return Took::kPartial;
      out->body.append(buf, le + 2, size);
      at = le + 2 + size + 2;
      if (size == 0) break;
    }
  } else {
    std::size_t cl = lower.find("content-length: ");
    if (cl == std::string::npos) return Took::kMalformed;
    std::size_t n = std::strtoul(lower.c_str() + cl + 16, nullptr, 10);
    if (buf.size() < at + n) return Took::kPartial;
    out->body = buf.substr(at, n);
    at += n;
  }
  buf.erase(0, at);
  return Took::kWhole;
}

enum class Kind {
  kIdleThenClose,     // one request, then idle past parking, then closed with all the others
  kResetMidAnswer,    // a large answer, reset after its first bytes
  kHalfClose,         // a request, then the write side shut
  kPipelinedParking,  // a request, then three pipelined ones about when the server parks it
  kSlowReader,        // a large answer read a little at a time
  kChurn,             // short connections one after another, each closed by the server
  kStalledHead,       // part of a head, then nothing
  kStalledBody,       // a head and part of its body, then nothing
  kStalledContinue,   // a head asking for 100 Continue, then no body
  kKinds,
};

struct Tally {
  int answers = 0;    // whole, right answers
  int shed = 0;       // closed by the server before any answer bytes (room was made)
  int timed_out = 0;  // 408 answers to stalled requests
  int resets = 0;     // connections the client reset mid-answer
  std::vector<std::string> faults;
};

struct Client {
  Kind kind = Kind::kIdleThenClose;
  int id = 0;
  int fd = -1;
  int phase = 0;
  int expect = 0;  // answers still expected on this connection
  int round = 0;   // of churned connections
  Clock::time_point at{};
  std::string in;
  bool eof = false;
  bool done = false;
  bool throttled = false;
};

class Driver {
 public:
  Driver(int port, Clock::duration park) : port_(port), park_(park), big_(BigBody()) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Driver() {
    for (auto& c : clients_) Drop(*c);
    ::close(ep_);
  }

  // Runs n clients to their end, or until deadline; stop, when set, is called once when half
  // of them are done.
  Tally Run(int n, Clock::duration limit, const std::function<void()>& stop = {}) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>();
      c->kind = static_cast<Kind>(i % static_cast<int>(Kind::kKinds));
      c->id = i;
      clients_.push_back(std::move(c));
    }
    auto deadline = Clock::now() + limit;
    std::size_t opened = 0;
    bool stopped = !stop;
    for (;;) {
      auto now = Clock::now();
      // Opened in batches, so that the listener's queue holds them.
      for (int k = 0; k < 100 && opened < clients_.size(); ++k) Open(*clients_[opened++]);
      Poll();
      int done = 0;
      for (auto& c : clients_) {
        if (!c->done && c->fd >= 0) Step(*c, now);
        done += c->done;
      }
      if (!stopped && done * 2 >= n) {
        stopped = true;
        stop();
      }
      if (done == n) break;
      if (now > deadline) {
        for (auto& c : clients_) {
          if (!c->done) {
            tally_.faults.push_back("client " + std::to_string(c->id) + " of kind " +
                                    std::to_string(int(c->kind)) + " stuck in phase " +
                                    std::to_string(c->phase));
            if (tally_.faults.size() > 20) break;
          }
        }
        break;
      }
    }
    return tally_;
  }

 private:
  void Open(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    c.in.clear();
    c.eof = false;
    c.phase = 0;
  }

  void Drop(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  void Finish(Client& c) {
    Drop(c);
    c.done = true;
  }

  void Fault(Client& c, const std::string& what) {
    tally_.faults.push_back("client " + std::to_string(c.id) + " of kind " +
                            std::to_string(int(c.kind)) + ": " + what);
    Finish(c);
  }

  void Poll() {
    std::array<epoll_event, 256> events;
    int n = ::epoll_wait(ep_, events.data(), events.size(), 2);
    for (int i = 0; i < n; ++i) {
      auto& c = *static_cast<Client*>(events[i].data.ptr);
      if (c.fd < 0) continue;
      ReadFrom(c);
    }
  }

  void ReadFrom(Client& c) {
    char buf[16384];
    // A slow reader takes a little at a time; the rest waits in the socket.
    std::size_t want = c.throttled ? 2048 : sizeof buf;
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, want, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.throttled) return;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.eof = true;
      return;
    }
  }

  bool Send(Client& c, std::string_view data) {
    ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(data.size());
  }

  static std::string Get(const std::string& path, bool close = false) {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + (close ? "Connection: close\r\n" : "") +
           "\r\n";
  }

  // Takes the answers that have come whole and checks each against the path it was for;
  // false when one is wrong (the client is then finished).
  bool TakeAnswers(Client& c, const std::function<std::string(int)>& expected_body) {
    Answer a;
    while (c.expect > 0) {
      Took t = TakeAnswer(c.in, &a);
      if (t == Took::kPartial) return true;
      if (t == Took::kMalformed) {
        Fault(c, "malformed answer: " + c.in.substr(0, 40));
        return false;
      }
      std::string want = expected_body(c.expect);
      if (a.status != 200 || a.body != want) {
        Fault(c, "answer " + std::to_string(a.status) + " with " + std::to_string(a.body.size()) +
                     " bytes, wanted 200 with " + std::to_string(want.size()));
        return false;
      }
      ++tally_.answers;
      --c.expect;
    }
    return true;
  }

  // The connection ended while answers were still expected: fine only when nothing of one
  // came (the server made room), else a fault.
  void Ended(Client& c) {
    if (c.in.empty()) {
      ++tally_.shed;
      Finish(c);
    } else {
      Fault(c, "closed in the middle of an answer (" + std::to_string(c.in.size()) + " bytes)");
    }
  }

  // A stalled request ends with a whole 408, or with nothing (shed or stopped).
  void EndStalled(Client& c) {
    if (c.kind == Kind::kStalledContinue && c.in.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0) {
      c.in.erase(0, 25);
    }
    Answer a;
    if (c.in.empty()) {
      ++tally_.shed;
    } else if (TakeAnswer(c.in, &a) == Took::kWhole && a.status == 408) {
      ++tally_.timed_out;
    } else {
      Fault(c, "stalled request ended with: " + c.in.substr(0, 40));
      return;
    }
    Finish(c);
  }

  // Whether the connection is made; a refused one ends the client (the server is stopping, or
  // its queue was full).
  bool Connected(Client& c) {
    pollfd p{c.fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (p.revents & (POLLERR | POLLHUP))) {
      ++tally_.shed;
      Finish(c);
      return false;
    }
    return true;
  }

  void Step(Client& c, Clock::time_point now) {
    if (c.phase == 0 && !Connected(c)) return;
    std::string id = std::to_string(c.id);
    auto path = [&](int k) { return "/" + id + "/" + std::to_string(k); };
    switch (c.kind) {
      case Kind::kIdleThenClose:
        if (c.phase == 0) {
          c.expect = 1;
          c.phase = Send(c, Get(path(1))) ? 1 : 9;
        } else if (c.phase == 1) {
          if (!TakeAnswers(c, [&](int) { return path(1); })) return;
          if (c.expect == 0) {
            c.phase = 2;
            c.at = now + park_ + park_ / 2;
          } else if (c.eof) {
            Ended(c);
          }
        } else if (now >= c.at || c.eof) {
          Finish(c);  // all of them close at about the same moment
        }
        break;
      case Kind::kResetMidAnswer:
        if (c.phase == 0) {
          c.phase = Send(c, Get("/big")) ? 1 : 9;
        } else if (!c.in.empty() || c.eof) {
          linger l{1, 0};
          ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ++tally_.resets;
          Finish(c);
        }
        break;
      case Kind::kHalfClose:
        if (c.phase == 0) {
          c.expect = 1;
          c.phase = Send(c, Get(path(1))) ? 1 : 9;
          ::shutdown(c.fd, SHUT_WR);
        } else {
          if (!TakeAnswers(c, [&](int) { return path(1); })) return;
          if (c.eof) {
            if (c.expect == 0 && c.in.empty()) {
              Finish(c);
            } else {
              Ended(c);
            }
          }
        }
        break;
      case Kind::kPipelinedParking:
        if (c.phase == 0) {
          c.expect = 1;
          c.phase = Send(c, Get(path(1))) ? 1 : 9;
        } else if (c.phase == 1) {
          if (!TakeAnswers(c, [&](int) { return path(1); })) return;
          if (c.expect == 0) {
            // About when the server parks it: a little before or after.
            c.phase = 2;
            c.at = now + park_ * (8 + c.id % 5) / 10;
          } else if (c.eof) {
            Ended(c);
          }
        } else if (c.phase == 2) {
          if (c.eof) {
            Finish(c);  // shed while idle
          } else if (now >= c.at) {
            c.expect = 3;
            c.phase = Send(c, Get(path(4)) + Get(path(3)) + Get(path(2))) ? 3 : 9;
          }
        } else {
          if (!TakeAnswers(c, [&](int left) { return path(left + 1); })) return;
          if (c.expect == 0) {
            Finish(c);
          } else if (c.eof) {
            Ended(c);
          }
        }
        break;
      case Kind::kSlowReader:
        if (c.phase == 0) {
          c.expect = 1;
          c.throttled = true;
          c.phase = Send(c, Get("/big")) ? 1 : 9;
        } else {
          // Read on between polls too, a little at a time.
          if (now >= c.at) {
            ReadFrom(c);
            c.at = now + 5ms;
          }
          if (!TakeAnswers(c, [&](int) { return big_; })) return;
          if (c.expect == 0) {
            Finish(c);
          } else if (c.eof) {
            Ended(c);
          }
        }
        break;
      case Kind::kChurn:
        if (c.phase == 0) {
          c.expect = 1;
          c.phase = Send(c, Get(path(c.round), true)) ? 1 : 9;
        } else if (c.eof) {
          if (!TakeAnswers(c, [&](int) { return path(c.round); })) return;
          if (c.expect != 0) return Ended(c);
          if (!c.in.empty()) return Fault(c, "bytes after a closing answer");
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
          Drop(c);
          if (++c.round == 5) {
            c.done = true;
          } else {
            Open(c);
          }
        }
        break;
      case Kind::kStalledHead:
      case Kind::kStalledBody:
      case Kind::kStalledContinue:
        if (c.phase == 0) {
          std::string sent =
              c.kind == Kind::kStalledHead ? "GET /stall HTTP/1.1\r\nHo"
              : c.kind == Kind::kStalledBody
                  ? "POST /stall HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"
                    "0123456789"
                  : "POST /stall HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                    "Content-Length: 1000\r\n\r\n";
          c.phase = Send(c, sent) ? 1 : 9;
        } else if (c.eof) {
          EndStalled(c);
        }
        break;
      case Kind::kKinds:
        break;
    }
    if (c.phase == 9 && !c.done) {
      // The connection failed before its request went: refused or reset while queued.
      if (c.eof || c.in.empty()) {
        ++tally_.shed;
        Finish(c);
      }
    }
  }

  const int port_;
  const Clock::duration park_;
  const std::string big_;
  int ep_;
  std::vector<std::unique_ptr<Client>> clients_;
  Tally tally_;
};

class ServerStress : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    auto big = std::make_shared<std::string>(BigBody());
    auto handler = HandlerFunc([big](ResponseWriter& w, Request& r) {
      if (r.url.path == "/big") {
        w.Write(*big);  // streamed: larger than the answer buffer
      } else {
        w.Write(r.url.path);
      }
    });
    server_ = std::make_unique<Server>("127.0.0.1:0", handler, options);
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    ASSERT_TRUE(proctest::WaitListening(port_, 5s));
  }

  static ServerOptions Options() {
    ServerOptions o;
    o.deadlines.park_after = 300ms;
    o.deadlines.head = 1500ms;
    o.deadlines.body_gap = 1500ms;
    o.deadlines.send_gap = 5s;
    // Low enough that the server has to shed waiting connections while the load runs.
    o.max_connections = kClients * 3 / 4;
    return o;
  }

  void WaitForNoConnections() {
    auto until = Clock::now() + 10s;
    while (server_->Counts().open > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }

  static void Report(const char* name, const Tally& t) {
    std::printf("%s: %d clients, %d whole answers, %d shed, %d stalled answered 408, %d reset\n",
                name, kClients, t.answers, t.shed, t.timed_out, t.resets);
    for (const auto& f : t.faults) ADD_FAILURE() << f;
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<Error> serve_;
};

TEST_F(ServerStress, EveryStateAtOnceLeavesNothingBehind) {
  Start(Options());
  // What the process holds with the server idle: the load must leave it there.
  auto before_load = proctest::Get(port_, "/warm", 5s);
  ASSERT_TRUE(before_load);
  WaitForNoConnections();
  int fds_before = OpenDescriptors();
  long rss_before = RssKiB();

  Tally t;
  {
    Driver d(port_, 300ms);
    t = d.Run(kClients, 60s);
  }
  Report("load", t);
  // How many are shed depends on how fast the machine is; every kind must have had its say.
  EXPECT_GT(t.answers, kClients / 2);
  EXPECT_GT(t.timed_out, 0);
  EXPECT_GT(t.resets, 0);

  // Every connection goes; the descriptors with them.
  WaitForNoConnections();
  EXPECT_EQ(server_->Counts().open, 0);
  EXPECT_EQ(OpenDescriptors(), fds_before);
  if (!kSanitized) {
    // The server hands the memory of the connections gone back within a second or two (the
    // process's RSS also holds the clients' threads and what the load left of them).
    long grown = 0;
    for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      grown = RssKiB() - rss_before;
      if (grown < (12 << 10)) break;
    }
    std::printf("RSS before %ld KiB, after %ld KiB\n", rss_before, rss_before + grown);
    EXPECT_LT(grown, 12 << 10) << "KiB";
  }
  auto after = proctest::Get(port_, "/after", 5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/after");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_FALSE(server_->Shutdown(ctx));
  cancel();
  EXPECT_EQ(serve_.get(), ErrServerClosed);
}

TEST_F(ServerStress, AStopInTheMiddleEndsEveryConnectionCleanly) {
  Start(Options());
  std::future<Error> stopped;
  Tally t;
  {
    Driver d(port_, 300ms);
    // The clients go on being driven while the stop waits for them.
    t = d.Run(kClients, 60s, [&] {
      stopped = std::async(std::launch::async, [this] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
        Error err = server_->Shutdown(ctx);
        cancel();
        return err;
      });
    });
  }
  Report("stopped", t);
  ASSERT_TRUE(stopped.valid());
  Error err = stopped.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(serve_.get(), ErrServerClosed);
  EXPECT_EQ(server_->Counts().open, 0);
}

}  // namespace
}  // namespace platform::http

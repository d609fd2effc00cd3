#include "platform/http/access_log.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/sync/signal.hpp"

namespace platform::http {

namespace {

using std::chrono::steady_clock;

// How often at most the writer reports dropped lines (and looks whether there are any).
constexpr auto kReportEvery = std::chrono::seconds(1);
// Bytes of a method kept in a line: every method in use is far shorter.
constexpr std::size_t kMaxMethod = 32;

// Writes whole lines in pieces of at most PIPE_BUF bytes, each ending at a line's end where
// one fits: a write of that size to a pipe is never interleaved with another's.
void WriteToStderr(std::string_view lines) {
  while (!lines.empty()) {
    std::size_t n = lines.size();
    if (n > PIPE_BUF) {
      std::size_t end = lines.rfind('\n', PIPE_BUF - 1);
      n = end == std::string_view::npos ? PIPE_BUF : end + 1;
    }
    log::WriteAll(STDERR_FILENO, lines.substr(0, n));
    lines.remove_prefix(n);
  }
}

void AppendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Appends text cut to max bytes; bytes that would end the field or are not printable ASCII
// as "\xHH".
void AppendEscaped(std::string& out, std::string_view text, std::size_t max) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text.substr(0, max)) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// "15/Dec/2026:21:27:04 +0100" for the local time t, worked out once a second on each thread:
// with the log on, 9,006 instructions per request against 10,781 formatting it for every line
// (EV_ACCESS_LOG=1 bench/http/instructions.sh, bench/http/README.md).
std::string_view LocalTime(std::time_t t) {
  thread_local std::time_t last = -1;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    len = std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S %z", &tm);
    last = t;
  }
  return {text, len};
}

}  // namespace

struct AccessLog::Queue {
  Queue(const Options& o, Sink s)
      : capacity(o.queue_bytes), drain(o.drain), sink(s ? std::move(s) : Sink(WriteToStderr)) {}

  const std::size_t capacity;
  const std::chrono::milliseconds drain;
  const Sink sink;  // called on the writer thread only

  std::mutex mu;
  std::condition_variable cv;
  std::string lines;     // queued for the writer; guarded by mu
  bool waiting = false;  // the writer waits for lines; guarded by mu
  bool closing = false;  // guarded by mu
  std::atomic<std::uint64_t> dropped{0};
  Signal drained;  // the writer has written what was queued at the close, and ended

  // The writer thread: takes what is queued, all at once, and writes it outside the lock.
  static void Run(const std::shared_ptr<Queue>& q) {
    std::string out;
    std::uint64_t reported = 0;
    steady_clock::time_point last_report{};
    std::unique_lock l(q->mu);
    for (;;) {
      q->waiting = true;
      q->cv.wait_for(l, kReportEvery, [&] { return !q->lines.empty() || q->closing; });
      q->waiting = false;
      bool closing = q->closing;
      out.swap(q->lines);  // the queue goes on in the buffer written last time
      l.unlock();
      if (!out.empty()) q->sink(out);
      out.clear();
      std::uint64_t dropped = q->dropped.load(std::memory_order_relaxed);
      auto now = steady_clock::now();
      if (dropped != reported && (closing || now - last_report >= kReportEvery)) {
        log::Println("http: access log: dropped", dropped - reported,
                     "lines, the log's output is slower than the requests;", dropped, "in all");
        reported = dropped;
        last_report = now;
      }
      l.lock();
      if (closing && q->lines.empty()) break;
    }
    l.unlock();
    q->drained.Fire();
  }
};

AccessLog::AccessLog(Options options, Sink sink)
    : max_target_(options.max_target),
      queue_(std::make_shared<Queue>(options, std::move(sink))),
      writer_([q = queue_] { Queue::Run(q); }) {}

AccessLog::~AccessLog() {
  if (Close()) {
    writer_.join();
  } else {
    writer_.detach();  // it holds the queue, and ends when its sink lets it
  }
}

void AccessLog::Observe(const AnswerRecord& a) noexcept {
  Queue& q = *queue_;
  try {
    // Formatted outside the lock.
    std::string line;
    line.reserve(160);
    Format(a, std::chrono::system_clock::now(), max_target_, line);
    bool wake = false;
    {
      std::lock_guard l(q.mu);
      if (!q.closing && q.lines.size() + line.size() <= q.capacity) {
        q.lines.append(line);
        wake = std::exchange(q.waiting, false);
      } else {
        q.dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (wake) q.cv.notify_one();
  } catch (...) {
    q.dropped.fetch_add(1, std::memory_order_relaxed);  // no memory for the line
  }
}

std::uint64_t AccessLog::Dropped() const { return queue_->dropped.load(std::memory_order_relaxed); }

bool AccessLog::Close() {
  Queue& q = *queue_;
  bool first = false;
  {
    std::lock_guard l(q.mu);
    first = !std::exchange(q.closing, true);
  }
  if (!first) return q.drained.Fired();
  q.cv.notify_one();
  if (q.drained.WaitFor(q.drain)) return true;
  log::Println("http: access log: its output took more than", q.drain.count(),
               "ms at the stop; the lines still queued are lost");
  return false;
}

void AccessLog::Format(const AnswerRecord& a, std::chrono::system_clock::time_point now,
                       std::size_t max_target, std::string& out) {
  out.append(a.peer.empty() ? std::string_view("-") : a.peer);
  out.append(" - - [");
  out.append(LocalTime(std::chrono::system_clock::to_time_t(now)));
  out.append("] \"");
  if (a.method.empty()) {
    out.push_back('-');
  } else {
    AppendEscaped(out, a.method, kMaxMethod);
    if (!a.target.empty()) {
      out.push_back(' ');
      AppendEscaped(out, a.target, max_target);
    }
  }
  out.append("\" ");
  if (a.status == 0) {
    out.push_back('-');
  } else {
    AppendNumber(out, static_cast<std::uint64_t>(a.status));
  }
  out.push_back(' ');
  AppendNumber(out, a.body_bytes);
  out.push_back(' ');
  // Seconds, to the microsecond.
  std::int64_t us = 0;
  if (a.received != steady_clock::time_point{} && a.answered > a.received) {
    us = std::chrono::duration_cast<std::chrono::microseconds>(a.answered - a.received).count();
  }
  AppendNumber(out, static_cast<std::uint64_t>(us / 1'000'000));
  out.push_back('.');
  std::string frac = std::to_string(us % 1'000'000);
  out.append(6 - frac.size(), '0').append(frac);
  out.push_back('\n');
}

}  // namespace platform::http

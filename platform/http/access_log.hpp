// A per-request log: one line for each answer the server writes, the handlers' and its own
// (install it as ServerOptions::every_answer).
//
// A line reads as the common log format with the duration after it:
//
//   127.0.0.1:50312 - - [15/Dec/2026:21:27:04 +0100] "GET /api/v1/nothing" 404 19 0.000042
//
// the peer's "ip:port", the local time of the answer, the method and the request-target as
// sent (cut to Options::max_target bytes; "-" for a request whose request line was not read
// whole), the status ("-" when the handler threw and nothing was answered), the body bytes and
// the seconds from the head's first byte until the answer was handed to the socket. A byte of
// the target that is no printable ASCII, and '"' and '\', are written as "\xHH".
//
// The I/O thread that wrote the answer only formats its line and appends it to a bounded queue;
// one writer thread of the log's own owns the sink and drains the queue into it. A line that
// finds the queue full is dropped and counted (Dropped), so a slow sink slows nothing but the
// log; while lines are dropped the writer logs how many through the standard logger, at most
// once a second. Close drains what is queued within a bound. Observe, Dropped and Close are safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/server_options.hpp"

namespace platform::http {

class AccessLog final : public AnswerObserver {
 public:
  struct Options {
    // Bytes of lines waiting for the writer: about a thousand lines of a usual length.
    std::size_t queue_bytes = std::size_t{256} << 10;
    // Bytes of the request-target kept in a line.
    std::size_t max_target = 256;
    // How long Close waits for the writer to write what is queued.
    std::chrono::milliseconds drain{1000};
  };
  // Takes whole lines, each ending in "\n", several at a time; called on the writer thread
  // only, and may block. The default writes them to standard error, each write at most
  // PIPE_BUF bytes and ending at a line's end, so that they never interleave with the
  // standard logger's lines.
  using Sink = std::function<void(std::string_view lines)>;

  // Starts the writer thread. An empty sink: standard error.
  explicit AccessLog(Options options, Sink sink = {});
  AccessLog() : AccessLog(Options{}) {}
  // Closes the log (Close).
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Formats the answer's line and queues it, or counts it dropped when the queue is full or
  // the log closed. Never waits for the writer.
  void Observe(const AnswerRecord& a) noexcept override;

  // The lines dropped so far.
  std::uint64_t Dropped() const;

  // Takes no more lines and waits up to Options::drain for the writer to write those queued;
  // gives whether it did (a sink that blocks longer keeps the writer, and the lines, with it,
  // and one line says so in the standard log). Later calls give at once.
  bool Close();

  // Appends a's line, answered at the local time now, to out.
  static void Format(const AnswerRecord& a, std::chrono::system_clock::time_point now,
                     std::size_t max_target, std::string& out);

 private:
  struct Queue;
  const std::size_t max_target_;
  std::shared_ptr<Queue> queue_;  // shared with the writer thread, which may outlive the log
  std::thread writer_;
};

}  // namespace platform::http

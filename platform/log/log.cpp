/*
 * Formats each message as one timestamped line and hands it to a replaceable process-wide sink, or
 * to standard error while none is set.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

namespace platform::log {
namespace {

std::mutex sink_mu;
std::shared_ptr<Sink> sink;  // null: standard error

}  // namespace

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Prefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Output(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Copying the pointer under the lock lets the sink run unlocked: it may call SetSink itself, and
  // a concurrent replacement cannot destroy it in mid-call.
  std::shared_ptr<Sink> s;
  {
    std::lock_guard lock(sink_mu);
    s = sink;
  }
  if (s) {
    (*s)(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

Sink SetSink(Sink next) {
  std::lock_guard lock(sink_mu);
  Sink before = sink ? *sink : Sink();
  // An empty function is stored as null, which Output takes to mean standard error.
  sink = next ? std::make_shared<Sink>(std::move(next)) : nullptr;
  return before;
}

}  // namespace platform::log

// Test support: runs a program as a child process with its standard error captured, so tests
// can wait for log lines, send signals and read the exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::proctest {

class Process {
 public:
  // Starts path with no arguments; env entries are set (or, with a null value, unset) on top of
  // this process's environment. Standard output and standard error are both captured.
  Process(const std::string& path, const std::map<std::string, std::optional<std::string>>& env);
  ~Process();  // kills the child if it still runs

  // Waits until the captured output holds text; false on time-out or exit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  void Kill(int sig);
  // The exit code (or 128 + signal), or nothing when the child still runs after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Output();
  // The lines of output, without the date and time prefix of the standard logger.
  std::vector<std::string> Messages();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_;
  bool eof_ = false;
  std::thread reader_;
};

// Whether line starts with the standard logger's "YYYY/MM/DD HH:MM:SS " prefix.
bool HasLogPrefix(std::string_view line);

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

}  // namespace platform::proctest

/*
 * Runs a program in a forked child with both output streams on one pipe, which a reader thread
 * drains into a string until end of file. WaitFor, Output and Messages look at that string under
 * the mutex, while Wait reaps the child and keeps its status for later calls. The steady draining
 * also keeps the child from blocking on a full pipe. The destructor kills a child that was not
 * reaped, then joins the reader before it closes the pipe.
 */
#include "platform/proctest/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace platform::proctest {

Process::Process(const std::string& path,
                 const std::map<std::string, std::optional<std::string>>& env) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const auto& [k, v] : env) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    // A test runner may have SIGINT ignored or blocked; the child starts with the defaults.
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now; if it stayed open, the reader would never
  // see end of file.
  fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Locked only after read returns, so a silent child does not hold up the other methods.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        return;
      }
      out_.append(buf, static_cast<size_t>(n));
    }
  });
}

Process::~Process() {
  // No status means the child was not reaped, so pid_ cannot have passed to another process yet.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

bool Process::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mu_);
      if (out_.find(text) != std::string::npos) return true;
      // Checked after the search, so a match in the very last output still counts.
      if (eof_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Process::Kill(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal is added to 128, so SIGKILL (9) gives 137. A failed exec shows up as exit code
      // 127.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The reader stops at end of file, so after the join Output() is complete.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Output() {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> Process::Messages() {
  std::vector<std::string> out;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) out.push_back(HasLogPrefix(line) ? line.substr(20) : line);
  return out;
}

bool HasLogPrefix(std::string_view line) {
  // In the shape "d" stands for a digit and other characters for themselves. Its 20 characters are
  // what Messages cuts off.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // sin_port was left at 0, so bind chose the port and getsockname tells which.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

}  // namespace platform::proctest

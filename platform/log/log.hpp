// The standard logger.
//
// Each message becomes one line on standard error: the local date "YYYY/MM/DD", a blank, the
// local time "HH:MM:SS", a blank and the message. Println joins its operands with one blank.
// Every line is written with a single write(2), so lines of concurrent callers never
// interleave. Safe for concurrent use.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::log {

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string Prefix();

// Writes prefix + message + "\n" as one line.
void Output(std::string_view message);

// Writes all of data to fd, going on after interrupted and partial writes; gives up silently
// on an error (there is nowhere else to report it).
void WriteAll(int fd, std::string_view data);

// Writes the operands joined by one blank, as one line.
template <typename... Args>
void Println(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << args, first = false), ...);
  Output(out.str());
}

// Replaces where whole lines go (tests capture them this way); an empty sink restores
// standard error. Returns the sink in force before.
using Sink = std::function<void(std::string_view line)>;
Sink SetSink(Sink sink);

}  // namespace platform::log

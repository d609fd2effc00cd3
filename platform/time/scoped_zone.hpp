// Test support: sets the process's time zone (TZ) for the life of one object and puts the
// previous setting back. Not thread-safe: no other thread may convert times meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace platform {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    Set(tz);
  }
  ~ScopedZone() {
    if (had_) {
      Set(old_.c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  // Switches to another zone; the destructor still restores the original one.
  void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace platform

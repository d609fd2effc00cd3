// A scope guard: runs a function when the scope that holds it ends, on every way out (return,
// exception), unless it was cancelled first.
//
//   int fd = ::open(path, O_RDONLY);
//   platform::Cleanup close_fd([fd] { ::close(fd); });
//
// A Cleanup is not copyable and cannot be moved, so it runs exactly once. Not thread-safe: it
// belongs to the scope that made it.
#pragma once

#include <type_traits>
#include <utility>

namespace platform {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (armed_) std::move(fn_)();
  }

  // The function will not run.
  void Cancel() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <typename F>
Cleanup(F) -> Cleanup<F>;

}  // namespace platform

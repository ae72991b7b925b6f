#pragma once
// The one owner of a file descriptor: move-only, closes on destruction.

#include <utility>

namespace quillon::util {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd`; a negative value owns nothing.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is owned now. A close error is not reported: the descriptor is
  // gone either way, and retrying could close someone else's.
  void reset() noexcept;
  // Closes and reports: 0, or errno of a failed close (for files whose last
  // write errors only show at close).
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quillon::util

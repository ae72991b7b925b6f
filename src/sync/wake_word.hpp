#pragma once
// What a Channel's waits sleep on: a word that is changed under the channel's
// lock and woken after that lock is let go. A woken thread then finds the lock
// free, and its next unlock wakes nobody: a condition variable re-takes its
// mutex as contended, so each of its wake-ups cost a futile system call more.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillon::sync {

class WakeWord {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  WakeWord() = default;
  // Sleepers are keyed by the word's address.
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  std::uint32_t read() noexcept {
    return std::atomic_ref<std::uint32_t>{word_}.load(std::memory_order_acquire);
  }
  void change() noexcept {
    std::atomic_ref<std::uint32_t>{word_}.fetch_add(1, std::memory_order_release);
  }
  void wakeAll() noexcept;
  // Sleeps while the word still reads `seen`, until `deadline` at the latest
  // (none when it is TimePoint::max()). May return early; callers look again.
  void sleep(std::uint32_t seen, TimePoint deadline) noexcept;

 private:
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t word_ = 0;
};

}  // namespace quillon::sync

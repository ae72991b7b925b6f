#pragma once
// A bounded queue between threads, closed by nobody: it lives as long as its
// users. Capacity 0 is a hand-over: `send` returns only once a receiver has
// taken the value, or a receiver that was already waiting has it (it returns
// the value whatever comes after). A full channel blocks the sender; nothing
// is ever dropped by the channel itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "sync/wake_word.hpp"
#include "util/wait.hpp"

namespace quillon::sync {

enum class Received { Item, Timeout, Stopped };

// How a send went: at once (room, or a receiver waiting for the hand-over),
// after a wait (for room, or for a receiver to take it), or not at all.
enum class Sent { AtOnce, AfterWait, Stopped };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while there is no room (capacity 0: until a receiver has it).
  // Returns false, with the value not delivered, once `stop` fires first.
  bool send(T value, std::stop_token stop = {}) {
    return offer(std::move(value), std::move(stop)) != Sent::Stopped;
  }

  // `send`, telling whether it had to wait.
  Sent offer(T value, std::stop_token stop = {}) {
    std::unique_lock lock{mutex_};
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    const bool hadRoom = items_.size() < room;
    if (!hadRoom &&
        !await(roomCame_, roomWaiters_, lock, stop, [&] { return items_.size() < room; }))
      return Sent::Stopped;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    // A receiver already waiting owns the value from here on: the hand-over is done.
    const bool promised = capacity_ == 0 && itemWaiters_ > promised_;
    if (promised) ++promised_;
    const bool wake = mark(itemCame_, itemWaiters_);
    lock.unlock();
    if (wake) itemCame_.wakeAll();
    if (capacity_ > 0) return hadRoom ? Sent::AtOnce : Sent::AfterWait;
    if (promised) return Sent::AtOnce;
    lock.lock();
    if (await(handedOver_, takenWaiters_, lock, stop, [&] { return taken_ >= ticket; }))
      return Sent::AfterWait;
    // Stopped before anyone took it: with no room the only waiting item is
    // ours, and it was promised to nobody, as no receiver waited.
    items_.pop_back();
    --pushed_;
    const bool wakeRoom = mark(roomCame_, roomWaiters_);
    lock.unlock();
    if (wakeRoom) roomCame_.wakeAll();
    return Sent::Stopped;
  }

  // Waits for an item; nullopt once `stop` fires.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock{mutex_};
    // An item is taken as soon as it is there, so one promised to this wait is too.
    if (!await(itemCame_, itemWaiters_, lock, stop, [&] { return !items_.empty(); }))
      return std::nullopt;
    return take(lock);
  }

  // One wait of at most `timeout` (none at all when it is 0 or negative) that
  // tells an item, the timeout and the stop apart. A stop wins over an item,
  // unless the item was handed over to a receiver that was waiting.
  template <typename Rep, typename Period>
  Received receive_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop, T& out) {
    // A negative timeout, however far below 0, waits no more than 0 does.
    const auto wait =
        timeout <= timeout.zero() ? std::chrono::steady_clock::duration::zero()
        : timeout > util::kLongestWait
            ? std::chrono::steady_clock::duration(util::kLongestWait)
            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock{mutex_};
    if (wait > wait.zero()) {
      await(
          itemCame_, itemWaiters_, lock, stop, [&] { return !items_.empty(); }, deadline);
    }
    if (!owesItem()) {
      if (stop.stop_requested()) return Received::Stopped;
      if (items_.empty()) return Received::Timeout;
    }
    out = *take(lock);
    return Received::Item;
  }

  // Takes an item only if one is waiting now.
  std::optional<T> try_receive() {
    std::unique_lock lock{mutex_};
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  std::size_t size() const {
    std::lock_guard lock{mutex_};
    return items_.size();
  }

 private:
  using TimePoint = WakeWord::TimePoint;

  // Values promised to waiting receivers outnumber those still waiting: a
  // receiver leaving its wait takes one rather than leave it to nobody.
  bool owesItem() const { return promised_ > itemWaiters_; }

  // Under the lock: marks `word` changed if anyone waits on it. The caller
  // wakes them (when this says so) once the lock is let go.
  static bool mark(WakeWord& word, std::size_t waiters) {
    if (waiters == 0) return false;
    word.change();
    return true;
  }

  // Waits on `word` until `ready` (true), `stop` fires or `deadline` passes
  // (false), counted in `waiters` so that the other side wakes nobody when
  // nobody waits: at full rate most changes find the other side busy.
  template <typename Ready>
  bool await(WakeWord& word, std::size_t& waiters, std::unique_lock<std::mutex>& lock,
             const std::stop_token& stop, Ready ready, TimePoint deadline = TimePoint::max()) {
    const auto over = [&] {
      return stop.stop_requested() ||
             (deadline != TimePoint::max() && std::chrono::steady_clock::now() >= deadline);
    };
    for (;;) {
      if (ready()) return true;
      if (over()) return false;
      ++waiters;
      if (!stop.stop_possible()) {
        sleepUntil(word, lock, ready, over, deadline);
      } else {
        // The stop's callback takes the lock to wake this thread, so the
        // callback is neither registered nor removed while this thread holds it.
        lock.unlock();
        {
          const std::stop_callback onStop{stop, [&] {
                                            {
                                              const std::lock_guard guard{mutex_};
                                              word.change();
                                            }
                                            word.wakeAll();
                                          }};
          lock.lock();
          sleepUntil(word, lock, ready, over, deadline);
          lock.unlock();
        }
        lock.lock();
      }
      --waiters;
    }
  }

  template <typename Ready, typename Over>
  void sleepUntil(WakeWord& word, std::unique_lock<std::mutex>& lock, Ready& ready, Over& over,
                  TimePoint deadline) {
    while (!ready() && !over()) {
      // Read under the lock: a change after it makes the sleep return at once.
      const std::uint32_t seen = word.read();
      lock.unlock();
      word.sleep(seen, deadline);
      lock.lock();
    }
  }

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    std::optional<T> value{std::move(items_.front())};
    items_.pop_front();
    ++taken_;
    if (promised_ > 0) --promised_;
    const bool wakeRoom = mark(roomCame_, roomWaiters_);
    const bool wakeTaken = mark(handedOver_, takenWaiters_);
    lock.unlock();
    if (wakeRoom) roomCame_.wakeAll();
    if (wakeTaken) handedOver_.wakeAll();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Each wait has its own word, so that a change wakes only those it concerns.
  WakeWord itemCame_;    // an item came
  WakeWord roomCame_;    // room came
  WakeWord handedOver_;  // an item was taken (capacity 0: its sender waits for that)
  std::size_t itemWaiters_ = 0;
  std::size_t roomWaiters_ = 0;
  std::size_t takenWaiters_ = 0;
  std::size_t promised_ = 0;  // items owed to waiting receivers (capacity 0)
  std::deque<T> items_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace quillon::sync

namespace quillon::sync {

// The write side of a channel as handed to a producer, bound to the
// producer's stop signal so that a send blocked on a full channel ends when
// the producer is stopped. Copyable; the channel must outlive it.
template <typename T>
class SendSide {
 public:
  explicit SendSide(Channel<T>& channel, std::stop_token stop = {})
      : channel_(&channel), stop_(std::move(stop)) {}

  // See Channel::send: false when the stop signal fired first.
  bool send(T value) const { return channel_->send(std::move(value), stop_); }

 private:
  Channel<T>* channel_;
  std::stop_token stop_;
};

}  // namespace quillon::sync

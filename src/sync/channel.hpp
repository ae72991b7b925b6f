#pragma once
// A bounded queue between threads, closed by nobody: it lives as long as its
// users. Capacity 0 is a hand-over: `send` returns only once a receiver has
// taken the value. A full channel blocks the sender; nothing is ever dropped
// by the channel itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/wait.hpp"

namespace quillon::sync {

enum class Received { Item, Timeout, Stopped };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while there is no room (capacity 0: until a receiver took it).
  // Returns false, with the value not delivered, once `stop` fires first.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock{mutex_};
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!await(roomCame_, roomWaiters_, lock, stop, [&] { return items_.size() < room; }))
      return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    const bool wake = itemWaiters_ > 0;
    // Woken after the lock is let go, the receiver does not find it taken.
    lock.unlock();
    if (wake) itemCame_.notify_all();
    if (capacity_ > 0) return true;
    lock.lock();
    if (await(handedOver_, takenWaiters_, lock, stop, [&] { return taken_ >= ticket; }))
      return true;
    // Stopped before anyone took it: with no room the only waiting item is ours.
    items_.pop_back();
    --pushed_;
    if (roomWaiters_ > 0) roomCame_.notify_all();
    return false;
  }

  // Waits for an item; nullopt once `stop` fires.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock{mutex_};
    if (!await(itemCame_, itemWaiters_, lock, stop, [&] { return !items_.empty(); }))
      return std::nullopt;
    return take(lock);
  }

  // One wait of at most `timeout` (none at all when it is 0 or negative) that
  // tells an item, the timeout and the stop apart. A stop wins over an item.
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
    if (stop.stop_requested()) return Received::Stopped;
    if (items_.empty()) return Received::Timeout;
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
  using Condition = std::condition_variable;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Waits on `condition` until `ready` (true), `stop` fires or `deadline`
  // passes (false), counted in `waiters` so that the other side wakes nobody
  // when nobody waits: at full rate most changes find the other side busy.
  // A plain condition, not one that knows stop tokens: that one takes a lock
  // of its own for every wake-up, which the woken thread then has to wait for.
  template <typename Ready>
  bool await(Condition& condition, std::size_t& waiters, std::unique_lock<std::mutex>& lock,
             const std::stop_token& stop, Ready ready, TimePoint deadline = TimePoint::max()) {
    const bool timed = deadline != TimePoint::max();
    for (;;) {
      if (ready()) return true;
      if (stop.stop_requested() || (timed && std::chrono::steady_clock::now() >= deadline))
        return false;
      ++waiters;
      // The stop's callback takes the lock to wake this thread, so the callback
      // is neither registered nor removed while this thread holds the lock.
      lock.unlock();
      {
        const std::stop_callback onStop{stop, [&] {
                                          const std::lock_guard guard{mutex_};
                                          condition.notify_all();
                                        }};
        lock.lock();
        bool timedOut = false;
        while (!ready() && !stop.stop_requested() && !timedOut) {
          if (timed) {
            timedOut = condition.wait_until(lock, deadline) == std::cv_status::timeout;
          } else {
            condition.wait(lock);
          }
        }
        lock.unlock();
      }
      lock.lock();
      --waiters;
    }
  }

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    std::optional<T> value{std::move(items_.front())};
    items_.pop_front();
    ++taken_;
    const bool wakeRoom = roomWaiters_ > 0;
    const bool wakeTaken = takenWaiters_ > 0;
    lock.unlock();
    if (wakeRoom) roomCame_.notify_all();
    if (wakeTaken) handedOver_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Each wait has its own condition, so that a change wakes only those it concerns.
  Condition itemCame_;    // an item came
  Condition roomCame_;    // room came
  Condition handedOver_;  // an item was taken (capacity 0: its sender waits for that)
  std::size_t itemWaiters_ = 0;
  std::size_t roomWaiters_ = 0;
  std::size_t takenWaiters_ = 0;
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

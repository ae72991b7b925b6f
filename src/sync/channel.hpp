#pragma once
// A bounded queue between threads, closed by nobody: it lives as long as its
// users. Capacity 0 is a hand-over: `send` returns only once a receiver has
// taken the value; a receiver already waiting takes it at once, so that the
// sender need not sleep until the receiver runs. A full channel blocks the
// sender; nothing is ever dropped by the channel itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "util/wait.hpp"

namespace quillon::sync {

enum class Received { Item, Timeout, Stopped };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while there is no room (capacity 0: until a receiver has taken the
  // value). Returns false, with the value not delivered, once `stop` fires
  // first; a hand-over nobody took is withdrawn.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock{mutex_};
    if (capacity_ == 0) {
      // A stopped sender hands nothing over, not even to a receiver that waits.
      if (stop.stop_requested()) return false;
      if (!slots_.empty()) {
        // The longest-waiting receiver takes it now, whatever wakes it next.
        *slots_.front() = std::move(value);
        slots_.erase(slots_.begin());
        wakeAfterUnlock(lock, itemCame_, true);
        return true;
      }
    }
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!await(roomCame_, roomWaiters_, lock, stop, [&] { return items_.size() < room; }))
      return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    wakeAfterUnlock(lock, itemCame_, itemWaiters_ > 0);
    if (capacity_ > 0) return true;

    lock.lock();
    if (await(handedOver_, takenWaiters_, lock, stop, [&] { return taken_ >= ticket; }))
      return true;
    // With room for one, the item still waiting is this one.
    items_.pop_back();
    --pushed_;
    wakeAfterUnlock(lock, roomCame_, roomWaiters_ > 0);
    return false;
  }

  // Waits for an item; nullopt once `stop` fires with none there.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock{mutex_};
    std::optional<T> handed;
    if (!awaitItem(lock, stop, handed)) return std::nullopt;
    if (handed) return handed;
    return take(lock);
  }

  // One wait of at most `timeout` (none at all when it is 0 or negative) that
  // tells an item, the timeout and the stop apart. A stop wins over an item
  // still queued: a hand-over left behind stays with its sender. One handed to
  // this receiver while it waited is its own.
  template <typename Rep, typename Period>
  Received receive_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop, T& out) {
    // A negative timeout, however far below 0, waits no more than 0 does.
    const auto wait = timeout <= timeout.zero() ? Clock::duration::zero()
                      : timeout > util::kLongestWait
                          ? Clock::duration(util::kLongestWait)
                          : std::chrono::duration_cast<Clock::duration>(timeout);
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock{mutex_};
    std::optional<T> handed;
    if (wait > wait.zero()) awaitItem(lock, stop, handed, deadline);
    if (handed) {
      out = std::move(*handed);
      return Received::Item;
    }
    if (stop.stop_requested()) return Received::Stopped;
    if (items_.empty()) return Received::Timeout;
    out = take(lock);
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

  // Threads blocked in a send (for room, or for their hand-over to be taken)
  // and in a receive, at this moment.
  std::size_t waiting_senders() const {
    std::lock_guard lock{mutex_};
    return roomWaiters_ + takenWaiters_;
  }
  std::size_t waiting_receivers() const {
    std::lock_guard lock{mutex_};
    return itemWaiters_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until `ready` (true), `stop` fires or `deadline` passes (false).
  // Counted in `waiters`, so that a change wakes nobody when nobody waits.
  template <typename Ready>
  static bool await(std::condition_variable_any& changed, std::size_t& waiters,
                    std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Ready ready,
                    std::optional<Clock::time_point> deadline = std::nullopt) {
    if (ready()) return true;
    ++waiters;
    const bool met = deadline ? changed.wait_until(lock, stop, *deadline, ready)
                              : changed.wait(lock, stop, ready);
    --waiters;
    return met;
  }

  // Waits until an item is queued or, with capacity 0, handed to `handed`
  // (true); false when `stop` fires or `deadline` passes first with neither.
  bool awaitItem(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                 std::optional<T>& handed,
                 std::optional<Clock::time_point> deadline = std::nullopt) {
    if (capacity_ > 0 || !items_.empty())
      return await(
          itemCame_, itemWaiters_, lock, stop, [&] { return !items_.empty(); }, deadline);
    slots_.push_back(&handed);
    const bool met = await(
        itemCame_, itemWaiters_, lock, stop, [&] { return handed.has_value() || !items_.empty(); },
        deadline);
    if (!handed) std::erase(slots_, &handed);
    return met || handed.has_value();
  }

  // Notifying after the unlock spares the woken thread a wait for the lock.
  static void wakeAfterUnlock(std::unique_lock<std::mutex>& lock,
                              std::condition_variable_any& changed, bool anyoneWaits) {
    lock.unlock();
    if (anyoneWaits) changed.notify_all();
  }

  T take(std::unique_lock<std::mutex>& lock) {
    T value{std::move(items_.front())};
    items_.pop_front();
    ++taken_;
    const bool wakeTaken = takenWaiters_ > 0;
    wakeAfterUnlock(lock, roomCame_, roomWaiters_ > 0);
    if (wakeTaken) handedOver_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // All waiters are woken on a change: a stopped one may leave without acting on it.
  std::condition_variable_any itemCame_;
  std::condition_variable_any roomCame_;
  std::condition_variable_any handedOver_;  // capacity 0: a sender waits for its item to be taken
  std::size_t itemWaiters_ = 0;
  std::size_t roomWaiters_ = 0;
  std::size_t takenWaiters_ = 0;
  std::deque<T> items_;
  // Capacity 0: receivers waiting for a value, each by where it goes, oldest first.
  std::vector<std::optional<T>*> slots_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
};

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

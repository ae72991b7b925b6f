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

  // Blocks while there is no room (capacity 0: until a receiver has taken the
  // value). Returns false, with the value not delivered, once `stop` fires
  // first; a hand-over nobody took is withdrawn.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock{mutex_};
    // A stopped sender hands nothing over, not even to a receiver that waits.
    if (capacity_ == 0 && stop.stop_requested()) return false;
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!roomCame_.wait(lock, stop, [&] { return items_.size() < room; })) return false;
    items_.push_back(std::move(value));
    itemCame_.notify_all();
    if (capacity_ > 0) return true;
    // With room for one, the item is the next one taken.
    const std::uint64_t ticket = taken_ + 1;
    if (handedOver_.wait(lock, stop, [&] { return taken_ >= ticket; })) return true;
    items_.pop_back();
    roomCame_.notify_all();
    return false;
  }

  // Waits for an item; nullopt once `stop` fires with none there.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock{mutex_};
    if (!itemCame_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return take();
  }

  // One wait of at most `timeout` (none at all when it is 0 or negative) that
  // tells an item, the timeout and the stop apart. A stop wins over an item
  // still queued: a hand-over left behind stays with its sender.
  template <typename Rep, typename Period>
  Received receive_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop, T& out) {
    // A negative timeout, however far below 0, waits no more than 0 does.
    const auto wait = timeout <= timeout.zero() ? Clock::duration::zero()
                      : timeout > util::kLongestWait
                          ? Clock::duration(util::kLongestWait)
                          : std::chrono::duration_cast<Clock::duration>(timeout);
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock{mutex_};
    if (wait > wait.zero())
      itemCame_.wait_until(lock, stop, deadline, [&] { return !items_.empty(); });
    if (stop.stop_requested()) return Received::Stopped;
    if (items_.empty()) return Received::Timeout;
    out = take();
    return Received::Item;
  }

  // Takes an item only if one is waiting now.
  std::optional<T> try_receive() {
    std::lock_guard lock{mutex_};
    if (items_.empty()) return std::nullopt;
    return take();
  }

  std::size_t size() const {
    std::lock_guard lock{mutex_};
    return items_.size();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Under the lock.
  T take() {
    T value{std::move(items_.front())};
    items_.pop_front();
    ++taken_;
    roomCame_.notify_all();
    handedOver_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Every waiter is woken: a stopped one may leave without acting on the change.
  std::condition_variable_any itemCame_;
  std::condition_variable_any roomCame_;
  std::condition_variable_any handedOver_;  // capacity 0: a sender waits for its item to be taken
  std::deque<T> items_;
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

#include "sync/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace quillon::sync {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, within a bound far above any scheduling delay;
// false when it never did.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Time for another thread to reach its wait. No outcome checked below depends
// on it: a thread that comes late only meets an easier case.
void letItWait() {
  std::this_thread::sleep_for(20ms);
}

TEST(Channel, HandOverCompletesOnlyWhenTaken) {
  Channel<int> channel{0};
  std::atomic<bool> sent{false};
  std::jthread sender{[&] {
    EXPECT_TRUE(channel.send(7));
    sent = true;
  }};
  // The value is waiting and its sender sleeps until it is taken.
  ASSERT_TRUE(eventually([&] { return channel.size() == 1; }));
  letItWait();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(channel.receive({}), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// A send that says delivered has its value with a receiver already: a stop
// right after cannot make the receiver give it up.
TEST(Channel, HandOverToAWaitingReceiverIsKeptThroughItsStop) {
  Channel<int> channel{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::stop_source stop;
    int out = -1;
    Received received = Received::Timeout;
    std::jthread receiver{[&] { received = channel.receive_for(10s, stop.get_token(), out); }};
    if (attempt % 2 == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(channel.send(attempt));
    stop.request_stop();
    receiver.join();
    EXPECT_EQ(received, Received::Item);
    EXPECT_EQ(out, attempt);
  }
}

TEST(Channel, FullChannelBlocksTheSenderUntilRoom) {
  Channel<int> channel{2};
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  std::stop_source giveUp;
  std::atomic<bool> sent{false};
  std::jthread sender{[&] { sent = channel.send(3, giveUp.get_token()); }};
  // While nothing is taken the third send cannot complete; stopping it shows it was still waiting.
  letItWait();
  giveUp.request_stop();
  sender.join();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(channel.size(), 2u);

  std::jthread second{[&] { sent = channel.send(3); }};
  letItWait();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(channel.receive({}), 1);
  second.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(channel.receive({}), 2);
  EXPECT_EQ(channel.receive({}), 3);
}

TEST(Channel, ReceiveForTellsItemTimeoutAndStopApart) {
  Channel<int> channel{1};
  int out = 0;
  EXPECT_EQ(channel.receive_for(20ms, {}, out), Received::Timeout);
  EXPECT_EQ(channel.receive_for(0ms, {}, out), Received::Timeout);
  EXPECT_EQ(channel.receive_for(-5ms, {}, out), Received::Timeout);
  EXPECT_EQ(channel.receive_for(std::chrono::nanoseconds::min(), {}, out), Received::Timeout);
  EXPECT_EQ(channel.receive_for(std::chrono::seconds::min(), {}, out), Received::Timeout);

  ASSERT_TRUE(channel.send(5));
  EXPECT_EQ(channel.receive_for(10s, {}, out), Received::Item);
  EXPECT_EQ(out, 5);

  // A stop wakes a receiver that already waits, and it wins over an item.
  std::stop_source stop;
  std::jthread stopper{[&] {
    letItWait();
    stop.request_stop();
  }};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.receive_for(10s, stop.get_token(), out), Received::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(channel.send(6));
  EXPECT_EQ(channel.receive_for(10s, stop.get_token(), out), Received::Stopped);
  EXPECT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel.receive(stop.get_token()), 6);
  EXPECT_EQ(channel.receive(stop.get_token()), std::nullopt);
}

TEST(Channel, StoppedHandOverIsWithdrawn) {
  Channel<int> channel{0};
  std::stop_source stop;
  std::latch waiting{1};
  std::jthread sender{[&] {
    waiting.count_down();
    EXPECT_FALSE(channel.send(1, stop.get_token()));
  }};
  waiting.wait();
  ASSERT_TRUE(eventually([&] { return channel.size() == 1; }));
  stop.request_stop();
  sender.join();
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

// A sender already stopped delivers nothing, even to a receiver that waits.
TEST(Channel, StoppedSenderHandsNothingToAWaitingReceiver) {
  Channel<int> channel{0};
  std::optional<int> got;
  std::jthread receiver{[&] { got = channel.receive({}); }};
  letItWait();
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(channel.send(1, stopped.get_token()));
  EXPECT_TRUE(channel.send(2));
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(Channel, WithdrawnHandOverLetsTheNextSenderIn) {
  Channel<int> channel{0};
  std::stop_source stop;
  std::jthread first{[&] { EXPECT_FALSE(channel.send(1, stop.get_token())); }};
  // The first waits to be taken, the second for room.
  ASSERT_TRUE(eventually([&] { return channel.size() == 1; }));
  std::jthread second{[&](std::stop_token giveUp) { EXPECT_TRUE(channel.send(2, giveUp)); }};
  letItWait();
  stop.request_stop();
  first.join();
  int out = 0;
  EXPECT_EQ(channel.receive_for(5s, {}, out), Received::Item);
  EXPECT_EQ(out, 2);
}

TEST(Channel, ManyProducersLoseNothing) {
  for (const std::size_t capacity : {0u, 3u}) {
    SCOPED_TRACE(capacity);
    Channel<int> channel{capacity};
    constexpr int kPerProducer = 2000;
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i)
          EXPECT_TRUE(channel.send(p * kPerProducer + i));
      });
    std::vector<int> seen(4 * kPerProducer, 0);
    for (int i = 0; i < 4 * kPerProducer; ++i) {
      // Timed waits too: a receiver whose wait ends as a value comes still takes it.
      int value = 0;
      if (i % 2 == 0) {
        while (channel.receive_for(std::chrono::microseconds(50), {}, value) != Received::Item) {
        }
      } else {
        value = *channel.receive({});
      }
      ++seen[value];
    }
    for (int count : seen)
      EXPECT_EQ(count, 1);
    EXPECT_EQ(channel.size(), 0u);
  }
}

// Receivers stopped while values flow, as the service's are at shutdown, and
// then the senders: each value whose send said delivered is received exactly
// once, one promised to a receiver at the moment of its stop included, and
// every other value is withdrawn.
TEST(Channel, StoppingMidStreamLosesNoDeliveredValue) {
  Channel<int> channel{0};
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 100000;
  std::stop_source receiversStop;
  std::stop_source producersStop;
  std::vector<int> got[2];
  std::vector<int> sent[kProducers];
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int value = p * kPerProducer + i;
          if (channel.send(value, producersStop.get_token())) sent[p].push_back(value);
        }
      });
    {
      std::jthread timed{[&] {
        for (int value = 0;;) {
          const Received result =
              channel.receive_for(std::chrono::microseconds(50), receiversStop.get_token(), value);
          if (result == Received::Stopped) break;
          if (result == Received::Item) {
            got[0].push_back(value);
            ++received;
          }
        }
      }};
      std::jthread untimed{[&] {
        while (const auto value = channel.receive(receiversStop.get_token())) {
          got[1].push_back(*value);
          ++received;
        }
      }};
      EXPECT_TRUE(eventually([&] { return received >= 2000; }));
      receiversStop.request_stop();
    }
    producersStop.request_stop();
  }
  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (const auto& values : got)
    for (const int value : values)
      ++seen[value];
  std::vector<int> delivered(kProducers * kPerProducer, 0);
  for (const auto& values : sent)
    for (const int value : values)
      delivered[value] = 1;
  EXPECT_EQ(seen, delivered);
  EXPECT_EQ(channel.size(), 0u);
}

}  // namespace
}  // namespace quillon::sync

/*
 * Checks the messages to the service manager and the detection of stuck work. Notify and
 * WatchdogInterval are driven through environment variables and a real datagram socket. For the
 * steps, a worker thread opens a Step and is held inside it by latches, while the test thread asks
 * FindStuck what has run longer than a limit. The latches fix the order between the threads; the
 * sleeps only make time pass.
 */
#include "notify/notify.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace quillon::notify {
namespace {

using namespace std::chrono_literals;

// Steps are timed only under a watchdog, decided once per process: every test
// here runs as if the manager asked for one.
class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() {
    // Only the path is set here. No socket is bound to it until a test does so, and the step tests
    // run without one.
    socketPath_ = (dir_ / "notify").string();
    ::setenv("NOTIFY_SOCKET", socketPath_.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    ::unsetenv("WATCHDOG_PID");
  }
  ~NotifyTest() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }

  testing::TempDir dir_;
  std::string socketPath_;
};

TEST_F(NotifyTest, WatchdogIntervalFollowsTheEnvironment) {
  struct Case {
    const char* usec;
    const char* pid;  // nullptr: unset; "self": this process
    std::optional<std::chrono::microseconds> want;
  };
  // The value is in microseconds, so 2000000 is 2 s. Zero, trailing letters and an empty text all
  // give no interval, and so does a process id other than our own.
  const Case cases[] = {
      {"2000000", nullptr, 2s},       {"2000000", "self", 2s},
      {"2000000", "1", std::nullopt},  // meant for another process
      {"0", nullptr, std::nullopt},   {"12x", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec);
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid == nullptr)
      ::unsetenv("WATCHDOG_PID");
    else
      ::setenv("WATCHDOG_PID",
               std::string{c.pid} == "self" ? std::to_string(::getpid()).c_str() : c.pid, 1);
    EXPECT_EQ(WatchdogInterval(), c.want);
  }
  ::unsetenv("WATCHDOG_PID");
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::unsetenv("NOTIFY_SOCKET");
  // A valid interval is not enough: without a socket to report to there is no watchdog.
  EXPECT_EQ(WatchdogInterval(), std::nullopt);
}

TEST_F(NotifyTest, NotifySendsOneDatagramToTheSocketAndNothingWithoutIt) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(Notify("READY=1"));
  char buffer[64] = {};
  pollfd p{fd, POLLIN, 0};
  // Waits at most two seconds, so a datagram that was not sent fails the test instead of blocking
  // recv.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::recv(fd, buffer, sizeof buffer, 0))),
            "READY=1");
  ::close(fd);

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_FALSE(Notify("READY=1"));
}

TEST_F(NotifyTest, AStepRunningPastTheLimitIsStuckUntilItEnds) {
  std::latch started{1};
  std::latch finish{1};
  std::jthread worker{[&] {
    const Step step{Task::Spool};
    started.count_down();
    finish.wait();
  }};
  // The step is open once this returns; asking earlier could find no step and pass for the wrong
  // reason.
  started.wait();
  EXPECT_EQ(FindStuck(1s), std::nullopt);
  std::this_thread::sleep_for(60ms);
  const auto stuck = FindStuck(50ms);
  ASSERT_TRUE(stuck.has_value());
  EXPECT_EQ(stuck->task, Task::Spool);
  // The sleep began after the step did, so the step has run for at least those 60 ms.
  EXPECT_GE(stuck->running, 60ms);
  finish.count_down();
  worker.join();
  // With a limit of zero even the shortest open step would show, so this proves the step is gone.
  EXPECT_EQ(FindStuck(0ms), std::nullopt);
}

TEST_F(NotifyTest, WaitingForQueueRoomDoesNotCountTowardTheStep) {
  std::latch waiting{1};
  std::latch resumed{1};
  std::latch finish{1};
  std::jthread worker{[&] {
    const Step step{Task::Handler};
    {
      const Waiting room;
      waiting.count_down();
      std::this_thread::sleep_for(150ms);
    }
    resumed.count_down();
    finish.wait();
  }};
  waiting.wait();
  EXPECT_EQ(FindStuck(0ms), std::nullopt);  // a wait alone is alive
  // Had the wait counted, the step would stand at 150 ms or more and exceed the limit of 100 ms.
  resumed.wait();
  // 150 ms of waiting are not held against the step.
  EXPECT_EQ(FindStuck(100ms), std::nullopt);
  finish.count_down();
}

TEST_F(NotifyTest, NestedStepsCountFromTheOuterOne) {
  std::latch inner{1};
  std::latch finish{1};
  std::jthread worker{[&] {
    const Step outer{Task::Handler};
    std::this_thread::sleep_for(60ms);
    { const Step nested{Task::Sender}; }
    inner.count_down();
    finish.wait();
  }};
  inner.wait();
  // The outer step is over 60 ms old, while a clock restarted by the nested one would read close
  // to zero.
  const auto stuck = FindStuck(50ms);
  ASSERT_TRUE(stuck.has_value());  // the nested step's end did not end the outer one
  EXPECT_EQ(stuck->task, Task::Handler);
  finish.count_down();
}

}  // namespace
}  // namespace quillon::notify

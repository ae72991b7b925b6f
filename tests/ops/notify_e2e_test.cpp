// The notify protocol through the real binary, with a unix datagram socket of
// our own as NOTIFY_SOCKET.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e.hpp"

namespace quillon::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// The manager's end of the notify protocol.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none comes within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Every datagram for `span`.
  std::vector<std::string> during(std::chrono::milliseconds span) {
    std::vector<std::string> got;
    const auto end = Clock::now() + span;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      if (auto d = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)))
        got.push_back(*d);
    }
    return got;
  }

  // Waits for a datagram that contains `text`; false after `timeout`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const auto d = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (d && d->find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::size_t pings(const std::vector<std::string>& datagrams) {
  return static_cast<std::size_t>(std::ranges::count_if(
      datagrams, [](const std::string& d) { return d.starts_with("WATCHDOG=1\n"); }));
}

// A TCP port that takes connections into its backlog and never answers.
class SilentBackEnd {
 public:
  SilentBackEnd() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentBackEnd() { ::close(fd_); }
  SilentBackEnd(const SilentBackEnd&) = delete;
  SilentBackEnd& operator=(const SilentBackEnd&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Opens `fifo` for reading and reads until its writer has closed it; false
// after `timeout`. Closing it earlier would end the writer by SIGPIPE.
bool readToEnd(const std::filesystem::path& fifo, std::chrono::milliseconds timeout) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const auto end = Clock::now() + timeout;
  bool closed = false;
  for (auto now = Clock::now(); !closed && now < end; now = Clock::now()) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) continue;
    char buffer[4096];
    closed = ::read(fd, buffer, sizeof buffer) == 0;
  }
  ::close(fd);
  return closed;
}

class Notify : public BinaryTest {
 protected:
  Notify() : socket_((dir() / "notify").string()) { env["NOTIFY_SOCKET"] = socket_.path(); }

  std::string config(int backEndPort) {
    const auto ports = freeUdpPorts(2);
    return writeConfig(
        fmt::format("logging:\n  default_level: info\n  stdout_level: info\n"
                    "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 1\n"
                    "mv_endpoint: http://127.0.0.1:{}/api/devicestatus\n",
                    ports[0], ports[1], backEndPort));
  }

  NotifySocket socket_;
};

TEST_F(Notify, ReadyAfterTheStartRecordStatusThenStoppingAtSigterm) {
  const SilentBackEnd backEnd;
  auto p = start({"-config", config(backEnd.port())});
  const auto first = socket_.next(10s);
  ASSERT_TRUE(first.has_value()) << p->out() << p->err();
  EXPECT_EQ(*first, "READY=1");
  // The record was written before the datagram was sent.
  EXPECT_TRUE(p->waitForOut("Started quillon on RSU KOLT48B 1234", 2s));
  const auto status = socket_.next(5s);
  ASSERT_TRUE(status.has_value());
  // Without WATCHDOG_USEC there are no pings, only the status line.
  EXPECT_THAT(*status, ::testing::StartsWith("STATUS=delivered 0, refused 0, failed "));

  p->signal(SIGTERM);
  EXPECT_TRUE(socket_.waitFor("STOPPING=1", 5s));
  EXPECT_EQ(p->wait(5s), 0);
}

TEST_F(Notify, OtherTrainTypeEndsWithoutReady) {
  env["VARN_RSU_ZKR_TYPE"] = "X2";
  auto p = run({"-config", config(1)});
  EXPECT_EQ(p->wait(0ms), 0);
  EXPECT_EQ(socket_.next(200ms), std::nullopt);
}

TEST_F(Notify, PingsGoOnWhileTheBackEndDoesNotAnswer) {
  // Half of 3 s: a 1 s exchange that runs into its limit is no hang, nor is a
  // full report queue that holds the handlers up.
  env["WATCHDOG_USEC"] = "3000000";
  const SilentBackEnd backEnd;
  auto p = start({"-config", config(backEnd.port())});
  ASSERT_TRUE(socket_.waitFor("READY=1", 10s)) << p->err();
  const auto got = socket_.during(7s);
  EXPECT_GE(pings(got), 4u);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), HasSubstr("last answer none (no response)"));
  EXPECT_THAT(got.back(), ::testing::Not(HasSubstr("failed 0 ")));
  EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("watchdog not pinged")));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5s), 0);
}

TEST_F(Notify, PingsStopWhileASpoolPassIsHeldUpAndResumeAfter) {
  env["WATCHDOG_USEC"] = "1000000";
  // The spool file is a link, which the pass writes through: to a FIFO, whose
  // open blocks until a reader comes, as a stalled file system would.
  const auto fifo = dir() / "stalled";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const auto link = std::filesystem::path{spool()} / "quillon.txt";
  std::filesystem::create_symlink(fifo, link);
  const SilentBackEnd backEnd;
  auto p = start({"-config", config(backEnd.port())});
  ASSERT_TRUE(socket_.waitFor("READY=1", 10s)) << p->err();
  // The pass has been held since start; past half the interval it is stuck.
  ASSERT_TRUE(p->waitForOut("spool step running for", 5s)) << p->out();
  (void)socket_.during(200ms);  // the ping sent before the pass counted as stuck
  const auto held = socket_.during(2500ms);
  EXPECT_EQ(pings(held), 0u);
  EXPECT_GE(held.size(), 3u);  // the status line goes on

  // Later passes write a plain file; this one ends once its bytes are read.
  std::filesystem::remove(link);
  EXPECT_TRUE(readToEnd(fifo, 3s));
  EXPECT_TRUE(socket_.waitFor("WATCHDOG=1", 3s));
  EXPECT_TRUE(p->waitForOut("watchdog pinged again", 3s));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5s), 0);
}

}  // namespace
}  // namespace quillon::e2e

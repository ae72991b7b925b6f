#pragma once
// Fixture for runs of the real binary in a scratch folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillon::e2e {

using namespace std::chrono_literals;

// A file has no event to wait on: look again every 50 ms, for a bounded time.
template <typename Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// `count` distinct UDP ports that were free a moment ago: every socket stays
// bound until all are chosen, so no two are the same.
inline std::vector<int> freeUdpPorts(int count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int fd : fds)
    ::close(fd);
  return ports;
}

class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest() { std::filesystem::create_directories(dir_ / "spool"); }

  // The environment of a normal start; tests erase or change entries.
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"TZ", "UTC"},
      {"VARN_RSU_ZKR_TYPE", "KOLT48B"},
      {"VARN_RSU_NR", "1234"},
  };

  // Writes quillon.yml: `body` plus a spool folder inside the scratch folder.
  std::string writeConfig(const std::string& body, bool withSpool = true) {
    std::string text = body;
    if (withSpool) text += "\nchain_monitoring:\n  spool_directory: " + spool() + "\n";
    const auto path = dir_ / "quillon.yml";
    testing::WriteFile(path, text);
    return path.string();
  }

  std::unique_ptr<testing::Process> start(const std::vector<std::string>& args) {
    return std::make_unique<testing::Process>(QUILLON_BINARY, args, env, dir_.path().string());
  }

  // Runs to the end; fails the test if it takes longer than `timeout`.
  std::unique_ptr<testing::Process> run(const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout = 10s) {
    auto process = start(args);
    EXPECT_TRUE(process->wait(timeout).has_value()) << "still running";
    return process;
  }

  std::string spool() const { return (dir_ / "spool").string(); }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
};

}  // namespace quillon::e2e

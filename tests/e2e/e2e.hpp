#pragma once
// Fixture for runs of the real binary in a scratch folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillon::e2e {

using namespace std::chrono_literals;

// The worked datagrams and a way to send them to the service on loopback.
using Bytes = std::vector<std::uint8_t>;

inline const Bytes kDiagExample{0x2A, 0x01, 0x80, 0x00, 0x80, 0x20, 0x04, 0x40, 0x40, 0x00, 0x00,
                                0x00, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};

// A healthy recorder: normal mode, both temperatures OK, storage present, no fault.
inline const Bytes kDiagHealthy{0x00, 0x00, 0x80, 0x00, 0x80, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

inline Bytes swvExample() {
  Bytes b(256, 0x00);
  const Bytes head{0x02, 0x05, 0x00, 0x11, 0x01, 0x00, 0x00, 0x03, 0x03,
                   0x01, 0x04, 0x02, 0x0A, 0xFF, 0x04, 0x02, 0x0A, 0x00};
  std::copy(head.begin(), head.end(), b.begin());
  b[158] = 0x04, b[159] = 0x01, b[160] = 0x09, b[161] = 0x07;
  std::fill(b.begin() + 162, b.end(), 0xFF);
  return b;
}

inline bool sendDatagram(const Bytes& bytes, int port, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ssize_t sent = -1;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr);
  }
  ::close(fd);
  return sent == static_cast<ssize_t>(bytes.size());
}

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

// `count` distinct UDP ports for the service, that no other test takes.
inline std::vector<int> freeUdpPorts(int count) {
  std::vector<int> ports;
  for (int i = 0; i < count; ++i)
    ports.push_back(testing::FreeUdpPort());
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

  // `launcher`, when given, is a program and its first arguments that run the
  // binary in turn (as chrt does).
  std::unique_ptr<testing::Process> start(const std::vector<std::string>& args,
                                          const std::vector<std::string>& launcher = {}) {
    if (launcher.empty())
      return std::make_unique<testing::Process>(QUILLON_BINARY, args, env, dir_.path().string());
    std::vector<std::string> all{launcher.begin() + 1, launcher.end()};
    all.push_back(QUILLON_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<testing::Process>(launcher.front(), all, env, dir_.path().string());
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

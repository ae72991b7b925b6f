/*
 * Starts tinyproxy on a configuration written to a temp folder and waits until its port takes
 * connections, so a constructed object is ready for use. The log lies in that folder and can be
 * read only while the object lives.
 */
#include "support/tinyproxy.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <stdexcept>

#include "support/free_port.hpp"
#include "support/tcp_port.hpp"

namespace quillon::testing {

bool Tinyproxy::Installed() {
  return ::access(kBinary, X_OK) == 0;
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) : port_(FreeTcpPort()) {
  const std::string dir = dir_.path().string();
  std::string config = fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n"
      "LogFile \"{}/tinyproxy.log\"\nLogLevel Info\nPidFile \"{}/tinyproxy.pid\"\n",
      port_, dir, dir);
  // Without a user no BasicAuth line is written and requests need no credentials; a password alone
  // has no effect.
  if (!user.empty()) config += fmt::format("BasicAuth {} {}\n", user, password);
  WriteFile(dir_ / "tinyproxy.conf", config);
  // -d keeps tinyproxy in the foreground, so the PID in process_ is the proxy's own.
  process_ = std::make_unique<Process>(
      kBinary, std::vector<std::string>{"-d", "-c", dir + "/tinyproxy.conf"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  if (!WaitForTcpPort(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("tinyproxy does not listen: " + process_->err() + log());
  }
}

Tinyproxy::~Tinyproxy() = default;  // the process is ended by its PID

std::string Tinyproxy::log() const {
  return ReadFile(dir_ / "tinyproxy.log");
}

}  // namespace quillon::testing

#pragma once
// Debian's tinyproxy as the train's gateway: a forward proxy for http and for
// https through CONNECT, run in the foreground on 127.0.0.1 and a free port,
// its configuration and log in a folder of its own; stopped by its PID.

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillon::testing {

class Tinyproxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";
  static bool Installed();

  // With `user` and `password`, every request without them is answered 407.
  // Throws when tinyproxy does not listen within 10 s.
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  // Its log so far (a line per request it took, CONNECT included).
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace quillon::testing

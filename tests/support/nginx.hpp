#pragma once
// Debian's nginx as a TLS front of a test back end: one process of our own
// (no master, no daemon) on 127.0.0.1 and a free port, its configuration and
// files in a folder of its own; stopped by its PID.

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillon::testing {

struct NginxTls {
  std::string certPem;  // the server's certificate and key
  std::string keyPem;
  std::string clientCaPem;  // with it, a client certificate is required
  std::string protocols = "TLSv1.2 TLSv1.3";
};

class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static bool Installed();

  // Terminates TLS and passes every request on to http://127.0.0.1:`backendPort`
  // with the headers X-Client-Serial and X-Client-Verify. Throws when nginx
  // does not listen within 10 s.
  Nginx(const NginxTls& tls, int backendPort);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string url(const std::string& path = "/") const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace quillon::testing

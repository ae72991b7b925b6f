/*
 * Writes certificate, key and configuration into a temp folder, runs nginx on them and returns
 * from the constructor only once the port takes connections. A test thus gets either a front that
 * can be reached at url() or an exception. Teardown rests on the member order in the class:
 * process_ is declared after dir_, so the child is ended before its folder is removed.
 */
#include "support/nginx.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <stdexcept>

#include "support/free_port.hpp"
#include "support/tcp_port.hpp"

namespace quillon::testing {

bool Nginx::Installed() {
  return ::access(kBinary, X_OK) == 0;
}

Nginx::Nginx(const NginxTls& tls, int backendPort) : port_(FreeTcpPort()) {
  const std::string dir = dir_.path().string();
  WriteFile(dir_ / "server.crt", tls.certPem);
  WriteFile(dir_ / "server.key", tls.keyPem);
  // Without a client CA this stays empty and {3} adds nothing; with one it brings its own
  // indentation and line feeds, so {3} stands right before location in the template.
  std::string verify;
  if (!tls.clientCaPem.empty()) {
    WriteFile(dir_ / "client-ca.pem", tls.clientCaPem);
    verify = fmt::format(
        "    ssl_client_certificate {}/client-ca.pem;\n    ssl_verify_client on;\n", dir);
  }
  // Every file and temp folder nginx would otherwise make under /var/lib/nginx
  // or /var/log/nginx is here, so any user can run it.
  WriteFile(dir_ / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/server.crt;
    ssl_certificate_key {0}/server.key;
    ssl_protocols {2};
{3}    location / {{
      proxy_pass http://127.0.0.1:{4};
      proxy_set_header X-Client-Serial $ssl_client_serial;
      proxy_set_header X-Client-Verify $ssl_client_verify;
    }}
  }}
}}
)",
                                             dir, port_, tls.protocols, verify, backendPort));
  process_ = std::make_unique<Process>(
      kBinary,
      std::vector<std::string>{"-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  if (!WaitForTcpPort(port_, std::chrono::seconds(10))) {
    // The message is built before the throw destroys process_ and dir_, which would take the
    // captured output and error.log with them.
    throw std::runtime_error("nginx does not listen: " + process_->err() +
                             ReadFile(dir_ / "error.log"));
  }
}

Nginx::~Nginx() = default;  // the process is ended by its PID

std::string Nginx::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

}  // namespace quillon::testing

// The link to the back end through the real binary: a private CA and a client
// certificate at nginx, gzip bodies and extra headers at our own back end, a
// forward proxy for http and for https. Certificates are made at test time.

#include <signal.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "e2e/e2e.hpp"
#include "support/free_port.hpp"
#include "support/http_backend.hpp"
#include "support/nginx.hpp"
#include "support/pki.hpp"
#include "support/tinyproxy.hpp"

namespace quillon::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSent = "msg=\"Message sent to MV, response code 200\"";
constexpr const char* kSendFailed = "msg=\"failed to send content to MV\"";

class Link : public BinaryTest {
 protected:
  void SetUp() override {
    if (!testing::Nginx::Installed() || !testing::Tinyproxy::Installed())
      GTEST_SKIP() << "needs nginx and tinyproxy (scripts/install-deps)";
  }

  // `link` is YAML for the new keys. Offline reports every second keep
  // requests coming without a datagram.
  std::unique_ptr<testing::Process> startService(const std::string& endpoint,
                                                 const std::string& link, int timeout = 1) {
    const std::string config = writeConfig(
        fmt::format("logging:\n  default_level: debug\n  stdout_level: debug\n"
                    "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: {}\nmv_endpoint: {}\n"
                    "chain_monitoring:\n  interval_in_sec: 1\n  spool_directory: {}\n"
                    "  publish_health: true\n{}",
                    ports[0], ports[1], timeout, endpoint, spool(), link),
        false);
    auto p = start({"-config", config});
    EXPECT_TRUE(p->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"", 10s)) << p->out();
    return p;
  }

  std::string file(const std::string& name, const std::string& text) const {
    testing::WriteFile(dir() / name, text);
    return (dir() / name).string();
  }

  // Writes beside and renames into place, as a renewal would.
  void replace(const std::string& path, const std::string& text) const {
    testing::WriteFile(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  }

  // Waits until a request arrives whose header `name` is `value`.
  bool requestWithHeader(const std::string& name, const std::string& value,
                         std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t seen = 0;;) {
      const auto requests = backend.requests();
      for (; seen < requests.size(); ++seen)
        if (requests[seen].header(name) == value) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      backend.waitForRequests(seen + 1,
                              std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
  }

  std::string healthFile() const {
    return testing::ReadFile(dir() / "spool" / "60quillon_health.txt");
  }

  static void stopCleanly(testing::Process& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(5s), 0) << p.out();
  }

  testing::HttpBackend backend;
  std::vector<int> ports = freeUdpPorts(2);
  const testing::TestCa ca{"fleet test CA"};
  const testing::Issued server = ca.issue(testing::Use::Server, "127.0.0.1", 100);
};

TEST_F(Link, PrivateCaAndLowestVersion) {
  const testing::Nginx nginx{{server.cert, server.key, "", "TLSv1.2"}, backend.port()};
  const std::string caFile = file("ca.pem", ca.certPem());
  const struct {
    const char* name;
    std::string link;
    bool delivers;
    std::string error;  // in the failure record
  } cases[] = {
      {"the private CA", fmt::format("mv_tls:\n  ca_file: {}\n", caFile), true, ""},
      {"the system store", "", false, "SSL certificate problem"},
      {"a server below the lowest version",
       fmt::format("mv_tls:\n  ca_file: {}\n  min_tls_version: \"1.3\"\n", caFile), false,
       "alert protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = backend.requestCount();
    auto p = startService(nginx.url("/api"), c.link);
    ASSERT_TRUE(p->waitForOut(c.delivers ? kSent : kSendFailed, 10s)) << p->out();
    stopCleanly(*p);
    if (c.delivers) {
      EXPECT_GT(backend.requestCount(), before);
      EXPECT_EQ(backend.requests().back().header("X-Client-Verify"), "NONE");
    } else {
      EXPECT_EQ(backend.requestCount(), before);
      EXPECT_THAT(p->out(), HasSubstr(c.error));
    }
  }
}

TEST_F(Link, ClientCertificateDeliversAndItsAbsenceIsRefused) {
  const testing::Nginx nginx{{server.cert, server.key, ca.certPem()}, backend.port()};
  const testing::Issued client = ca.issue(testing::Use::Client, "quillon", 0x21);
  const std::string tls = fmt::format("mv_tls:\n  ca_file: {}\n", file("ca.pem", ca.certPem()));

  auto with = startService(nginx.url(), tls + fmt::format("  cert_file: {}\n  key_file: {}\n",
                                                          file("quillon.crt", client.cert),
                                                          file("quillon.key", client.key)));
  ASSERT_TRUE(requestWithHeader("X-Client-Serial", "21"));
  EXPECT_EQ(backend.requests().back().header("X-Client-Verify"), "SUCCESS");
  stopCleanly(*with);

  const std::size_t before = backend.requestCount();
  auto without = startService(nginx.url(), tls);
  ASSERT_TRUE(
      without->waitForOut("level=error msg=\"MV didn't accept our message, response 400\"", 10s))
      << without->out();
  stopCleanly(*without);
  EXPECT_EQ(backend.requestCount(), before);
}

// Without key_file the key is read from the certificate's own file.
TEST_F(Link, ClientKeyInTheCertificatesFile) {
  const testing::Nginx nginx{{server.cert, server.key, ca.certPem()}, backend.port()};
  const testing::Issued client = ca.issue(testing::Use::Client, "quillon", 0x22);
  auto p = startService(nginx.url(), fmt::format("mv_tls:\n  ca_file: {}\n  cert_file: {}\n",
                                                 file("ca.pem", ca.certPem()),
                                                 file("quillon.pem", client.cert + client.key)));
  ASSERT_TRUE(requestWithHeader("X-Client-Serial", "22")) << p->out();
  stopCleanly(*p);
}

// A renewal replaces the files while the service runs; a broken replacement
// fails each attempt with the file and the reason until it is fixed.
TEST_F(Link, RenewedCertificateIsUsedWithoutARestart) {
  const testing::Nginx nginx{{server.cert, server.key, ca.certPem()}, backend.port()};
  const testing::Issued first = ca.issue(testing::Use::Client, "quillon", 0x31);
  const testing::Issued renewed = ca.issue(testing::Use::Client, "quillon", 0x32);
  const std::string certFile = file("quillon.crt", first.cert);
  const std::string keyFile = file("quillon.key", first.key);
  auto p = startService(nginx.url(),
                        fmt::format("mv_tls:\n  ca_file: {}\n  cert_file: {}\n  key_file: {}\n",
                                    file("ca.pem", ca.certPem()), certFile, keyFile));
  ASSERT_TRUE(requestWithHeader("X-Client-Serial", "31")) << p->out();

  replace(keyFile, renewed.key);
  replace(certFile, renewed.cert);
  ASSERT_TRUE(requestWithHeader("X-Client-Serial", "32")) << p->out();

  replace(keyFile, "not a key\n");
  const std::string broken = fmt::format(
      "level=error msg=\"failed to send content to MV\" error=\"PUT \\\"{}\\\": mv_tls key_file {} "
      "holds no PEM private key\"",
      nginx.url(), keyFile);
  ASSERT_TRUE(p->waitForOut(broken, 10s)) << p->out();

  replace(keyFile, renewed.key);
  const std::size_t seen = backend.requestCount();
  ASSERT_TRUE(backend.waitForRequests(seen + 1, 10s)) << p->out();
  EXPECT_EQ(backend.requests().back().header("X-Client-Serial"), "32");
  stopCleanly(*p);
}

// A CA file past the bound is named at start and in each failure, never
// loaded; replaced with a good one, it is used without a restart.
TEST_F(Link, OversizedCaFileIsNamedUntilReplaced) {
  const testing::Nginx nginx{{server.cert, server.key, ""}, backend.port()};
  const std::string caFile = file("ca.pem", std::string(4 * 1024 * 1024 + 1, '-'));
  auto p = startService(nginx.url(), fmt::format("mv_tls:\n  ca_file: {}\n", caFile));
  const std::string problem =
      fmt::format("mv_tls ca_file {}: longer than 4 MiB, no PEM file", caFile);
  const std::string failure =
      fmt::format("level=error msg=\"failed to send content to MV\" error=\"PUT \\\"{}\\\": {}\"",
                  nginx.url(), problem);
  ASSERT_TRUE(p->waitForOut(failure, 10s)) << p->out();
  const std::string atStart = fmt::format(
      "level=error msg=\"mv_tls files do not load: every report over https fails until they are "
      "mended\" error=\"{}\"\n",
      problem);
  const std::string out = p->out();
  EXPECT_EQ(out.find(atStart), out.rfind(atStart));
  EXPECT_NE(out.find(atStart), std::string::npos) << out;
  EXPECT_EQ(backend.requestCount(), 0u);

  replace(caFile, ca.certPem());
  ASSERT_TRUE(backend.waitForRequests(1, 10s)) << p->out();
  stopCleanly(*p);
}

TEST_F(Link, GzipBodiesAndExtraHeadersAreCountedAsSent) {
  auto p = startService(backend.url("/api"),
                        "mv_content_encoding: gzip\n"
                        "mv_headers:\n  Authorization: Bearer t0k3n-s3cret\n",
                        3600);
  ASSERT_TRUE(sendDatagram(kDiagExample, ports[0]));
  ASSERT_TRUE(backend.waitForRequests(1, 10s));
  const auto request = backend.requests().front();
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  EXPECT_EQ(request.header("Authorization"), "Bearer t0k3n-s3cret");
  // The back end's library undid the gzip: the worked body, at most a
  // sixteenth of it on the wire.
  EXPECT_EQ(request.body.size(), 21908u);
  EXPECT_THAT(request.body, HasSubstr(R"("propertyName":"ETH_CCTV_SystemLifeSign",)"));
  const std::size_t wire = std::stoul(request.header("Content-Length").value_or("0"));
  EXPECT_GT(wire, 0u);
  EXPECT_LE(wire, request.body.size() / 16);
  ASSERT_TRUE(eventually([&] {
    return healthFile().find(fmt::format("|bytes_sent={}|", wire)) != std::string::npos;
  })) << healthFile();
  stopCleanly(*p);
  EXPECT_THAT(p->out(), Not(HasSubstr("t0k3n")));
  EXPECT_THAT(healthFile(), Not(HasSubstr("t0k3n")));
}

// A redirect off the https origin, to plain http, takes the report but no
// extra header; one within it keeps them.
TEST_F(Link, ExtraHeadersStayWithTheHttpsOrigin) {
  const testing::Nginx nginx{{server.cert, server.key, ""}, backend.port()};
  testing::HttpBackend plain;
  const std::string link =
      fmt::format("mv_tls:\n  ca_file: {}\nmv_headers:\n  X-Api-Key: k3y-s3cret\n",
                  file("ca.pem", ca.certPem()));
  const struct {
    const char* name;
    std::string location;
    const testing::HttpBackend& target;
    std::optional<std::string> key;
  } cases[] = {
      {"https, same origin", "/moved", backend, "k3y-s3cret"},
      {"https to http", plain.url("/moved"), plain, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.pushReply({.status = 307, .headers = {{"Location", c.location}}});
    auto p = startService(nginx.url("/api"), link, 3600);
    ASSERT_TRUE(sendDatagram(kDiagExample, ports[0]));
    ASSERT_TRUE(p->waitForOut(kSent, 10s)) << p->out();
    stopCleanly(*p);
    const auto followed = c.target.requests().back();
    EXPECT_EQ(followed.path, "/moved");
    EXPECT_EQ(followed.method, "PUT");
    EXPECT_EQ(followed.body.size(), 21908u);
    EXPECT_EQ(followed.header("X-Api-Key"), c.key);
  }
}

TEST_F(Link, ForwardProxyForHttpAndHttps) {
  const testing::Tinyproxy proxy;
  const testing::Nginx nginx{{server.cert, server.key, ""}, backend.port()};
  const std::string proxyUrl = fmt::format("http://127.0.0.1:{}", proxy.port());
  const std::string tls = fmt::format("mv_tls:\n  ca_file: {}\n", file("ca.pem", ca.certPem()));

  env["http_proxy"] = proxyUrl;
  auto plain = startService(backend.url("/api"), "");
  ASSERT_TRUE(backend.waitForRequests(1, 10s));
  EXPECT_THAT(backend.requests().front().header("Via").value_or(""), HasSubstr("tinyproxy"));
  stopCleanly(*plain);

  env.erase("http_proxy");
  env["https_proxy"] = proxyUrl;
  auto tunnel = startService(nginx.url("/api"), tls);
  ASSERT_TRUE(tunnel->waitForOut(kSent, 10s)) << tunnel->out();
  stopCleanly(*tunnel);
  EXPECT_THAT(proxy.log(), HasSubstr(fmt::format("CONNECT 127.0.0.1:{}", nginx.port())));
}

// Whatever the proxy answers, its credentials show nowhere.
TEST_F(Link, ProxyCredentialsNeverShow) {
  const testing::Tinyproxy guarded{"fleet", "R1ghtPa55"};
  const testing::Nginx nginx{{server.cert, server.key, ""}, backend.port()};
  const std::string tls = fmt::format("mv_tls:\n  ca_file: {}\n", file("ca.pem", ca.certPem()));
  const int down = testing::FreeTcpPort();
  testing::HttpBackend strict;
  strict.setReply({.status = 407, .headers = {{"Proxy-Authenticate", "Basic realm=\"gateway\""}}});
  const struct {
    const char* name;
    const char* variable;
    std::string proxy;
    std::string endpoint;
    std::string record;  // the line, then a text that follows it
    std::string detail;
  } cases[] = {
      // tinyproxy answers a wrong password 401 where a proxy should say 407: our own
      // back end plays one that does.
      {"http, 407", "http_proxy", fmt::format("http://fleet:Wr0ngPa55@127.0.0.1:{}", strict.port()),
       backend.url("/api"), "msg=\"proxy didn't accept our message, response 407\"", ""},
      {"http, 401", "http_proxy",
       fmt::format("http://fleet:Wr0ngPa55@127.0.0.1:{}", guarded.port()), backend.url("/api"),
       "msg=\"MV didn't accept our message, response 401\"", ""},
      {"https, 407", "https_proxy",
       fmt::format("http://fleet:Wr0ngPa55@127.0.0.1:{}", guarded.port()), nginx.url("/api"),
       "msg=\"proxy didn't accept our message, response 401\"",
       "CONNECT tunnel failed, response 401"},
      {"https, proxy down", "https_proxy", fmt::format("http://fleet:Wr0ngPa55@127.0.0.1:{}", down),
       nginx.url("/api"), "msg=\"failed to reach the proxy\"",
       "Failed to connect to 127.0.0.1 port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.erase("http_proxy");
    env.erase("https_proxy");
    env[c.variable] = c.proxy;
    auto p = startService(c.endpoint, tls);
    ASSERT_TRUE(p->waitForOut(c.record, 10s)) << p->out();
    EXPECT_THAT(p->out(), HasSubstr(c.detail));
    // The health file shows the last error once a pass has run after it.
    ASSERT_TRUE(eventually([&] {
      return healthFile().find("1 \"quillon delivery\"") != std::string::npos;
    })) << healthFile();
    stopCleanly(*p);
    for (const std::string& text : {p->out(), p->err(), healthFile()}) {
      EXPECT_THAT(text, Not(HasSubstr("Wr0ngPa55")));
      EXPECT_THAT(text, Not(HasSubstr("fleet")));
    }
  }
  EXPECT_EQ(backend.requestCount(), 0u);
}

}  // namespace
}  // namespace quillon::e2e

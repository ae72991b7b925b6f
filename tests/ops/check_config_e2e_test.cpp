// -version and -check-config through the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "e2e/e2e.hpp"
#include "support/pki.hpp"

namespace quillon::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST_F(BinaryTest, VersionPrintsTheProjectVersionAndEnds) {
  const auto p = run({"-version"});
  EXPECT_EQ(p->wait(0ms), 0);
  EXPECT_THAT(p->out(),
              MatchesRegex("quillon [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [0-9a-f]+\\))?\n"));
  EXPECT_EQ(p->err(), "");
}

TEST_F(BinaryTest, CheckConfigPassesAUsableFileAndStartsNothing) {
  const auto ports = freeUdpPorts(2);
  const auto config = writeConfig(
      fmt::format("logging:\n  default_level: info\n  stdout_level: info\n  log_files:\n"
                  "    - filename: logs/quillon.log\n"
                  "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 5\n"
                  "mv_endpoint: https://user:s3cret@127.0.0.1:1/api\n",
                  ports[0], ports[1]));
  const auto p = run({"-check-config", "-config", config});
  EXPECT_EQ(p->wait(0ms), 0) << p->out() << p->err();
  EXPECT_THAT(p->out(), HasSubstr("ok: mv_endpoint https://user:xxxxx@127.0.0.1:1/api\n"));
  EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(p->out(), ::testing::EndsWith("\nconfiguration OK\n"));
  // No log line, no log directory, no spool file: nothing was started.
  EXPECT_EQ(p->err(), "");
  EXPECT_FALSE(std::filesystem::exists(dir() / "logs"));
  EXPECT_TRUE(std::filesystem::is_empty(spool()));
}

// Header values and proxy credentials are secrets: never in the output.
TEST_F(BinaryTest, CheckConfigShowsTheLinkWithoutItsSecrets) {
  const testing::TestCa ca;
  const auto client = ca.issue(testing::Use::Client, "quillon", 2);
  const auto path = [&](const std::string& name, const std::string& text) {
    testing::WriteFile(dir() / name, text);
    return (dir() / name).string();
  };
  const std::string caFile = path("ca.pem", ca.certPem());
  const std::string certFile = path("quillon.crt", client.cert);
  const std::string keyFile = path("quillon.key", client.key);
  const auto ports = freeUdpPorts(2);
  const std::string common = fmt::format(
      "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 5\n"
      "mv_endpoint: https://127.0.0.1:1/api\nmv_content_encoding: gzip\n"
      "mv_headers:\n  Authorization: Bearer t0k3n-s3cret\n  X-Train: \"4711\"\n",
      ports[0], ports[1]);
  env["http_proxy"] = "http://fleet:Pr0xyPa55@127.0.0.1:3128";
  env["https_proxy"] = "fleet:Pr0xyPa55@127.0.0.1:3129";
  env["no_proxy"] = "localhost,10.0.0.0/8";
  const auto config =
      writeConfig(common + fmt::format("mv_tls:\n  ca_file: {}\n  cert_file: {}\n"
                                       "  key_file: {}\n  min_tls_version: \"1.2\"\n",
                                       caFile, certFile, keyFile));
  const auto p = run({"-check-config", "-config", config});
  EXPECT_EQ(p->wait(0ms), 0) << p->out();
  const std::string out = p->out();
  for (const std::string& line : std::vector<std::string>{
           "ok: mv_endpoint https://127.0.0.1:1/api\n",
           "ok: mv_tls ca_file " + caFile +
               ": 1 certificate, trusted instead of the system store\n",
           "ok: mv_tls key_file " + keyFile + " matches cert_file " + certFile + "\n",
           "ok: mv_tls min_tls_version 1.2\n",
           "ok: mv_content_encoding gzip: each report's body is sent compressed\n",
           "ok: mv_headers Authorization, X-Train (values not shown)\n",
           "note: proxy from the environment: http_proxy=http://xxxxx:xxxxx@127.0.0.1:3128/\n",
           "note: proxy from the environment: https_proxy=http://xxxxx:xxxxx@127.0.0.1:3129/\n",
           "note: proxy from the environment: no_proxy=localhost,10.0.0.0/8\n"})
    EXPECT_THAT(out, HasSubstr(line));
  EXPECT_THAT(out, MatchesRegex("(.|\n)*ok: mv_tls cert_file " + certFile +
                                " valid until [0-9-]+\n(.|\n)*"));
  EXPECT_THAT(out, ::testing::EndsWith("\nconfiguration OK\n"));
  for (const char* secret : {"t0k3n", "Bearer", "fleet", "Pr0xyPa55"})
    EXPECT_THAT(out, ::testing::Not(HasSubstr(secret)));

  // Outside the unit its credentials cannot be seen: a note, not a problem.
  const auto unit = writeConfig(common + fmt::format("mv_tls:\n  cert_file: {}\n"
                                                     "  key_file: /run/credentials/quillon.service/"
                                                     "quillon-test.key\n",
                                                     certFile));
  const auto q = run({"-check-config", "-config", unit});
  EXPECT_EQ(q->wait(0ms), 0) << q->out();
  EXPECT_THAT(q->out(), HasSubstr("note: mv_tls key_file /run/credentials/quillon.service/"
                                  "quillon-test.key is a credential of the unit, which this check "
                                  "cannot see outside it\n"));
}

TEST_F(BinaryTest, CheckConfigCountsProblemsAndEndsWithStatus1) {
  const auto config = writeConfig("port_diag: 70000\nport_swv: 70000\ntimeout_in_seconds: 0\n");
  const auto p = run({"--check-config", "-config=" + config});
  EXPECT_EQ(p->wait(0ms), 1);
  EXPECT_THAT(p->out(), HasSubstr("problem: port_diag 70000 is outside 0 to 65535"));
  EXPECT_THAT(p->out(), HasSubstr("problem: mv_endpoint is empty"));
  EXPECT_THAT(p->out(), ::testing::EndsWith("\n5 problems\n"));
}

TEST_F(BinaryTest, CheckConfigOfAnUndecodableFileShowsTheDecoderMessages) {
  const auto config = writeConfig("port_diag: [1]\n", false);
  const auto p = run({"-check-config", "-config", config});
  EXPECT_EQ(p->wait(0ms), 1);
  EXPECT_EQ(p->out(), fmt::format("problem: in file \"{}\": invalid configuration:\n"
                                  "  line 1: cannot use a list as an integer\n"
                                  "1 problem\n",
                                  config));
}

}  // namespace
}  // namespace quillon::e2e

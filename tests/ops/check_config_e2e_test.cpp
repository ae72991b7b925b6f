// -version and -check-config through the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "e2e/e2e.hpp"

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

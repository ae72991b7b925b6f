// Standard output and standard error as the journal's stream, through the
// real binary: the service manager names the stream in JOURNAL_STREAM, here a
// shell names the pipe the test reads.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.hpp"

namespace quillon::e2e {
namespace {

// Runs the binary with JOURNAL_STREAM naming its descriptor `fd` (1 or 2), or
// not set at all for 0.
std::vector<std::string> journalLauncher(int fd) {
  if (fd == 0) return {"/bin/sh", "-c", "exec \"$@\"", "sh"};
  return {"/bin/sh", "-c",
          fmt::format("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/{}) exec \"$@\"", fd), "sh"};
}

std::string withoutTime(const std::string& text) {
  static const std::regex time{R"(time="[^"]*")"};
  return std::regex_replace(text, time, "time=T");
}

class JournalStream : public BinaryTest {};

TEST_F(JournalStream, StandardErrorRecordsAndTheStopTextCarryTheirPriority) {
  const auto ports = freeUdpPorts(2);
  const std::string config = writeConfig(fmt::format(
      "port_diag: {}\nport_swv: {}\nmv_endpoint: http://127.0.0.1:1/api\ntimeout_in_seconds: 60\n",
      ports[0], ports[1]));
  const std::string missing = (dir() / "missing.yml").string();
  const std::string unreadable = fmt::format(
      "time=T level=error msg=\"failed to read configuration from {0}\" "
      "error=\"open {0}: no such file or directory\"\n",
      missing);
  const std::string defaults =
      "time=T level=warning msg=\"failed to parse default loglevel , using info level\"\n"
      "time=T level=warning msg=\"failed to parse stdout loglevel , using error level\"\n";
  // A configuration that cannot be read, and one without a logging block on
  // a unit without a number.
  const struct {
    int named;
    std::string config;
    std::string err;
  } cases[] = {
      {0, missing, unreadable + "unable to read configuration file\n"},
      {1, missing, unreadable + "unable to read configuration file\n"},
      {2, missing, "<3>" + unreadable + "<3>unable to read configuration file\n"},
      {0, config, defaults + "No VARN_RSU_NR defined\n"},
      {1, config, defaults + "No VARN_RSU_NR defined\n"},
      {2, config,
       "<4>time=T level=warning msg=\"failed to parse default loglevel , using info level\"\n"
       "<4>time=T level=warning msg=\"failed to parse stdout loglevel , using error level\"\n"
       "<3>No VARN_RSU_NR defined\n"},
  };
  env.erase("VARN_RSU_NR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    SCOPED_TRACE(c.config);
    auto p = start({"-config", c.config}, journalLauncher(c.named));
    ASSERT_EQ(p->wait(10s), 2) << p->err();
    EXPECT_EQ(withoutTime(p->err()), c.err);
    if (c.config == missing) {
      EXPECT_EQ(p->out(), "");
    }
  }
}

TEST_F(JournalStream, EveryStandardOutputLineStartsWithThePriorityOfItsLevel) {
  const auto ports = freeUdpPorts(2);
  const std::string config =
      writeConfig(fmt::format("logging:\n  default_level: debug\n  stdout_level: debug\n"
                              "port_diag: {}\nport_swv: {}\nmv_endpoint: http://127.0.0.1:1/api\n"
                              "timeout_in_seconds: 60\n",
                              ports[0], ports[1]));
  const std::map<std::string, std::string> priorities{
      {"error", "<3>"}, {"warning", "<4>"}, {"info", "<6>"}, {"debug", "<7>"}};
  static const std::regex line{R"re((<\d>)(time="[^"]+" level=([a-z]+) .*))re"};
  for (const int named : {1, 0}) {
    SCOPED_TRACE(named);
    auto p = start({"-config", config}, journalLauncher(named));
    ASSERT_TRUE(p->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"\n", 10s)) << p->out();
    ASSERT_TRUE(sendDatagram({1, 2, 3}, ports[0]));  // a warning and an error
    ASSERT_TRUE(p->waitForOut("msg=\"Handler reported an error\"", 10s)) << p->out();
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(10s), 0);
    EXPECT_EQ(p->err(), "");

    std::istringstream out{p->out()};
    std::map<std::string, int> seen;
    for (std::string l; std::getline(out, l);) {
      std::smatch m;
      if (named == 1) {
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(m[1], priorities.at(m[3])) << l;
        ++seen[m[3]];
      } else {
        EXPECT_TRUE(l.starts_with("time=\"")) << l;
      }
    }
    if (named == 1) {
      EXPECT_EQ(seen.size(), priorities.size());
    }
  }
}

}  // namespace
}  // namespace quillon::e2e

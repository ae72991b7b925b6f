// Exit statuses and stop texts of the real binary.

#include <signal.h>

#include <fmt/format.h>

#include "e2e/e2e.hpp"

namespace quillon::e2e {
namespace {

// Port 0 lets the system pick free UDP ports, so a test does not depend on a fixed one being free.
// With no logging block at all, this text also drives the fallback to the info level.
constexpr const char* kQuiet = "port_diag: 0\nport_swv: 0\ntimeout_in_seconds: 3600\n";
constexpr const char* kVerbose =
    "logging:\n  default_level: debug\n  stdout_level: debug\n"
    "port_diag: 0\nport_swv: 0\ntimeout_in_seconds: 3600\n";

TEST_F(BinaryTest, CommandLineHelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Help ends with 0, an unknown flag and a flag without its value with 2. All four print the
  // usage to standard error and leave standard output empty.
  for (const Case& c :
       {Case{{"-h"}, 0}, Case{{"--help"}, 0}, Case{{"-bogus"}, 2}, Case{{"-config"}, 2}}) {
    auto p = run(c.args);
    // A zero wait gives the process no time to end, so this counts on run handing back a finished
    // one. Tests that signal a live process use start and wait for seconds instead.
    EXPECT_EQ(p->wait(0ms), c.status) << c.args[0];
    EXPECT_NE(p->err().find("path to the configuration file"), std::string::npos) << p->err();
    EXPECT_NE(p->err().find("/etc/varn/quillon.yml"), std::string::npos) << p->err();
    EXPECT_EQ(p->out(), "");
  }
}

TEST_F(BinaryTest, MissingConfigurationFileStopsWithStatus2) {
  const std::string path = (dir() / "absent.yml").string();
  auto p = run({"-config", path});
  EXPECT_EQ(p->wait(0ms), 2);
  const std::string err = p->err();
  EXPECT_NE(err.find("level=error msg=\"failed to read configuration from " + path + "\" error="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("unable to read configuration file\n")) << err;
}

TEST_F(BinaryTest, BadConfigurationReportsEveryProblemWithItsLine) {
  const std::string path = writeConfig(
      "port_diag: 1\n"
      "port_swv: 2\n"
      "timeout_in_seconds: 3\n"
      "prot_diag: 4\n"
      "logging:\n"
      "  default_level: info\n"
      "mv_endpoint: x\n"
      "hold_down_in_seconds: 1\n"
      "port_swv: 5\n",
      false);
  auto p = run({"--config=" + path});
  EXPECT_EQ(p->wait(0ms), 2);
  const std::string err = p->err();
  const auto first = err.find("line 4: field prot_diag not found in type ServiceConfig");
  const auto second = err.find("line 9: field port_swv already set in type ServiceConfig");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
  EXPECT_TRUE(err.ends_with("unable to read configuration file\n")) << err;
}

TEST_F(BinaryTest, OddLinkFormsStopWithStatus2AndTheirLine) {
  const struct {
    std::string body;
    // Looked up in the raw standard error text, where quotes inside a message are escaped. That is
    // why the ca_file case expects a backslash before each quote.
    std::string problem;
  } cases[] = {
      {"mv_headers:\n  X-A: \"a\\x01\"\n",
       "line 2: mv_headers X-A: the value holds a control character (only a tab may)"},
      {"mv_headers:\n  X-A: a\n  x-A: b\n",
       "line 3: mv_headers x-A: already set as X-A on line 2 (header names ignore case)"},
      {"mv_tls:\n  key_file: ''\n",
       "line 2: mv_tls key_file is empty: name a file, or leave the key out"},
      {"mv_tls:\n  ca_file: etc/ca.pem\n",
       "line 2: mv_tls ca_file \\\"etc/ca.pem\\\" is no absolute path: the service runs in /"},
      {"mv_headers:\n  X-Big: " + std::string(4097, 'v') + "\n",
       "line 2: mv_headers X-Big: the value is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    auto p = run({"-config", writeConfig(c.body, false)});
    EXPECT_EQ(p->wait(0ms), 2);
    const std::string err = p->err();
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("unable to read configuration file\n")) << err;
  }
}

TEST_F(BinaryTest, TrainTypeGate) {
  const std::string config = writeConfig("logging:\n  stdout_level: info\n");
  struct Case {
    // An empty string sets the variable to nothing and ends with 0, while nullopt removes it and
    // ends with 1.
    std::optional<std::string> type;
    int status;
    std::string line;
  };
  const std::vector<Case> cases{
      {"ICE", 0, "level=info msg=\"This service is not available for traintype ICE\"\n"},
      {"", 0, "level=info msg=\"This service is not available for traintype \"\n"},
      {std::nullopt, 1, "level=fatal msg=\"no VARN_RSU_ZKR_TYPE defined\"\n"},
  };
  for (const Case& c : cases) {
    // env outlives the iteration, so the variable has to be erased, not just left alone; otherwise
    // the last case would run with the empty value of the one before.
    if (c.type) {
      env["VARN_RSU_ZKR_TYPE"] = *c.type;
    } else {
      env.erase("VARN_RSU_ZKR_TYPE");
    }
    auto p = run({"-config", config});
    EXPECT_EQ(p->wait(0ms), c.status);
    EXPECT_TRUE(p->out().ends_with(c.line)) << p->out() << p->err();
  }
}

TEST_F(BinaryTest, UndefinedTrainTypeEndsWithStatus1EvenWhenNothingIsLogged) {
  env.erase("VARN_RSU_ZKR_TYPE");
  // The panic level also holds back the fatal record, which leaves the exit status as the sole
  // sign of the failure.
  auto p = run({"-config", writeConfig("logging:\n  default_level: panic\n")});
  EXPECT_EQ(p->wait(0ms), 1);
  EXPECT_EQ(p->out(), "");
}

TEST_F(BinaryTest, UndefinedUnitNumberStopsAfterStoppingTheListeners) {
  env.erase("VARN_RSU_NR");
  auto p = run({"-config", writeConfig(kVerbose)});
  EXPECT_EQ(p->wait(0ms), 2);
  EXPECT_TRUE(p->err().ends_with("No VARN_RSU_NR defined\n")) << p->err();
  EXPECT_EQ(p->out().find("Started quillon"), std::string::npos);
  const std::string out = p->out();
  // The software-version listener is stopped before the diagnostic one.
  const auto first = out.find("msg=\"ReadHandler received Done signal\"");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"ReadHandler received Done signal\"", first + 1), std::string::npos);
}

TEST_F(BinaryTest, ListenerSetupFailuresStopWithStatus2) {
  struct Case {
    std::string ports;
    std::string text;
  };
  // 70000 lies above the highest UDP port, 65535, and -1 below the lowest. In the third case both
  // listeners want one port: the diagnostic one gets it first, so the error names the swv port.
  const std::vector<Case> cases{
      {"port_diag: 70000\nport_swv: 0\n", "Failed to setup UDP listener on diag port\n"},
      {"port_diag: 0\nport_swv: -1\n", "Failed to setup UDP listener on swv port\n"},
      {fmt::format("port_diag: {0}\nport_swv: {0}\n", freeUdpPorts(1)[0]),
       "Failed to setup UDP listener on swv port\n"},
  };
  for (const Case& c : cases) {
    auto p = run({"-config", writeConfig("logging:\n  stdout_level: info\n" + c.ports)});
    EXPECT_EQ(p->wait(0ms), 2) << c.ports;
    EXPECT_TRUE(p->err().ends_with(c.text)) << p->err();
    EXPECT_NE(p->out().find("level=error msg=Failed error="), std::string::npos) << p->out();
  }
}

TEST_F(BinaryTest, RunsUntilSigtermThenShutsDownWithStatus0) {
  // Given in lower case, yet expected in capitals in the start record below.
  env["VARN_RSU_ZKR_TYPE"] = "kolt48b";
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = start({"-config", writeConfig(kVerbose)});
    // The signal must wait for this record: one that arrives before the service handles it would
    // kill the process by default action, and no status 0 would follow.
    ASSERT_TRUE(p->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"", 10s)) << p->out();
    p->signal(sig);
    const auto status = p->wait(5s);
    EXPECT_EQ(status, 0);
    const std::string out = p->out();
    EXPECT_NE(out.find("level=info msg=\"Shutting down\""), std::string::npos) << out;
    EXPECT_EQ(p->err(), "");
  }
}

TEST_F(BinaryTest, NoLoggingBlockWarnsOnStandardErrorAndHidesInfo) {
  auto p = start({"-config", writeConfig(kQuiet)});
  // The blank before the comma is where the level's name would stand; with no logging block it is
  // empty.
  ASSERT_TRUE(p->waitForErr("failed to parse default loglevel , using info level", 10s));
  // Nothing is logged at the start; the first spool pass shows that it is done.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir() / "spool" / "quillon.txt"); }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5s), 0);
  // Only error records reach standard output: here those of the listener stops.
  EXPECT_EQ(p->out().find("level=info"), std::string::npos) << p->out();
  EXPECT_EQ(p->out().find("level=warning"), std::string::npos) << p->out();
}

}  // namespace
}  // namespace quillon::e2e

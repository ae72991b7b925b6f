// Broken surroundings and bad input, through the real binary: the service
// lives, loses nothing it can keep, and does not flood its logs.

#include <signal.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "e2e/e2e.hpp"
#include "support/free_port.hpp"
#include "support/http_backend.hpp"

namespace quillon::e2e {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Adds two ports of its own, a configuration that uses them, and helpers that start the service,
// wait for its start record and stop it. Port 1 on loopback serves as an endpoint where delivery
// is expected to fail.
class Faults : public BinaryTest {
 protected:
  // Must stay declared before diagPort and swvPort: members are initialised in the order of their
  // declaration, and both read from it.
  std::vector<int> ports = freeUdpPorts(2);
  int diagPort = ports[0];
  int swvPort = ports[1];

  // `logging` must be lines indented by two spaces, as they land under the logging key. The
  // interval of 1 s lets monitoring passes fall inside the tests' waits. The section is written
  // here, so withSpool is false; otherwise writeConfig would add chain_monitoring a second time. A
  // `timeout` of 3600 keeps offline reports out of a test.
  std::string config(const std::string& endpoint, int timeout,
                     const std::string& logging =
                         "  default_level: debug\n"
                         "  stdout_level: debug\n") {
    return writeConfig(
        "logging:\n" + logging +
            fmt::format("port_diag: {}\nport_swv: {}\ntimeout_in_seconds: {}\n"
                        "mv_endpoint: {}\n",
                        diagPort, swvPort, timeout, endpoint) +
            "chain_monitoring:\n  interval_in_sec: 1\n  spool_directory: " + spool() + "\n",
        false);
  }

  // The wait keeps a test from sending datagrams or signals to a process that is not ready for
  // them. It is an EXPECT because a fatal assertion cannot stand in a function that returns a
  // value, so the test goes on after a failure here.
  std::unique_ptr<testing::Process> startWith(const std::string& path) {
    auto p = start({"-config", path});
    EXPECT_TRUE(p->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"", 10s)) << p->out();
    return p;
  }

  // Runs `script` in bash with the binary's path as $1; returns its output.
  std::unique_ptr<testing::Process> shell(const std::string& script,
                                          std::chrono::milliseconds timeout = 20s) {
    // The word after the script becomes $0, which puts the binary at $1. Bash is needed for
    // PIPESTATUS, which plain sh does not promise.
    auto p = std::make_unique<testing::Process>(
        "/bin/bash", std::vector<std::string>{"-c", script, "bash", QUILLON_BINARY}, env,
        dir().path().string());
    EXPECT_TRUE(p->wait(timeout).has_value()) << "still running";
    return p;
  }

  // wait() gives nullopt for a process that still runs, so the one comparison fails on a hang as
  // well as on a nonzero status.
  static void stopCleanly(testing::Process& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(3s), 0) << p.out();
  }
};

// The sender thread blocks SIGPIPE; its records must end the process all the
// same when standard output has no reader.
TEST_F(Faults, StandardOutputWithoutAReaderEndsTheProcessFromAnyThread) {
  // Only errors reach standard output, and the first is the sender's.
  const std::string path =
      config("http://127.0.0.1:1/x", 1, "  default_level: info\n  stdout_level: error\n");
  // `true` exits without reading, which leaves the pipe without a reader. The doubled braces are
  // fmt's escape and reach bash as ${PIPESTATUS[0]}, the status of the left side; $? would be that
  // of `true`.
  auto p = shell(fmt::format(
      "timeout -s TERM 10 \"$1\" -config {} | true; echo \"status ${{PIPESTATUS[0]}}\"", path));
  EXPECT_EQ(p->out(), "status 141\n") << p->err();  // 128 + SIGPIPE, not the timeout's 124
}

TEST_F(Faults, StraySignalsAreLoggedAndIgnored) {
  auto p = startWith(config("http://127.0.0.1:1/x", 3600));
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2})
    p->signal(sig);
  // SIGUSR2 is sent last and has the highest number of the three, so the other two records are
  // expected before it and are counted without a further wait.
  ASSERT_TRUE(p->waitForOut("msg=\"Ignoring signal SIGUSR2\"", 10s)) << p->out();
  for (const char* name : {"SIGHUP", "SIGUSR1", "SIGUSR2"}) {
    EXPECT_EQ(count(p->out(), fmt::format("level=info msg=\"Ignoring signal {}\"", name)), 1U);
  }
  EXPECT_EQ(p->wait(0ms), std::nullopt);
  stopCleanly(*p);
}

TEST_F(Faults, ClosedStandardOutputLeavesTheLogFileItsLines) {
  const std::string log = (dir() / "log" / "quillon.log").string();
  const std::string path = config("http://127.0.0.1:1/x", 3600,
                                  "  default_level: info\n  stdout_level: info\n"
                                  "  log_files:\n    - filename: " +
                                      log + "\n");
  // The redirection closes standard output for timeout and the service only; echo still reaches
  // the test. Status 124 means that timeout had to end the service after 2 s; an earlier exit
  // would show the service's own status.
  auto p = shell(fmt::format("timeout -s TERM 2 \"$1\" -config {} >&-; echo \"status $?\"", path));
  EXPECT_EQ(p->out(), "status 124\n") << p->err();
  const std::string lines = testing::ReadFile(log);
  EXPECT_NE(lines.find(R"("msg":"Started quillon on RSU KOLT48B 1234")"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("msg":"Shutting down")"), std::string::npos) << lines;
}

TEST_F(Faults, EmptyConfigurationStartsAndWarnsOfItsConsequences) {
  const std::string path = (dir() / "empty.yml").string();
  testing::WriteFile(path, "");
  auto p = start({"-config", path});
  // These warnings come on standard error, so startWith does not fit. Only this one is waited for;
  // the one about the timeout is looked for at once and so must be written first.
  ASSERT_TRUE(p->waitForErr("mv_endpoint is empty", 10s)) << p->err();
  EXPECT_NE(p->err().find("level=warning msg=\"timeout_in_seconds is 0: offline reports are sent "
                          "back to back\""),
            std::string::npos)
      << p->err();
  EXPECT_NE(p->err().find("level=warning msg=\"mv_endpoint is empty: no report can be delivered, "
                          "each one is logged as an error\""),
            std::string::npos);
  stopCleanly(*p);
}

TEST_F(Faults, MalformedConfigurationsStopWithStatus2AndAMessage) {
  std::string deep;
  for (int i = 0; i < 10000; ++i)
    deep += "[";
  // Each key holds ten aliases of the one before: written out in full, b would be 100 values, c
  // 1000 and z 10^26.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    const char p = static_cast<char>(c - 1);
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, p, p,
                        p, p, p, p, p, p, p, p);
  }
  // Aliases are shared, never expanded, so the bomb only fails on its unknown keys.
  const struct {
    const char* name;
    std::string content;  // empty: `path` as it stands
    std::string path;
    std::string message;
  } cases[] = {
      {"directory", "", dir().path().string(), "is a directory"},
      {"device", "", "/dev/zero", "not a regular file or a pipe"},
      {"over 16 MiB", "#" + std::string(17 * 1024 * 1024, 'x') + "\n", "", "longer than 16 MiB"},
      {"not UTF-8", "mv_endpoint: \"\xff\xfe\"\nport_diag: \xc0\n", "", "line "},
      {"deep nesting", deep, "", "syntax error"},
      {"huge number", "port_diag: 99999999999999999999999\n", "",
       "line 1: number 99999999999999999999999 is out of range for an integer"},
      {"alias bomb", bomb, "", "line 1: field a not found in type ServiceConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = (dir() / "bad.yml").string();
      testing::WriteFile(path, c.content);
    }
    auto p = run({"-config", path});
    EXPECT_EQ(p->wait(0ms), 2);
    EXPECT_NE(p->err().find(c.message), std::string::npos) << p->err().substr(0, 2000);
    EXPECT_TRUE(p->err().ends_with("unable to read configuration file\n"));
  }
}

TEST_F(Faults, BackendDownForAWhileThenBack) {
  const int port = testing::FreeTcpPort();  // nothing listens there yet
  auto p = startWith(config(fmt::format("http://127.0.0.1:{}/api", port), 3600));
  int sent = 0;
  for (; sent < 40; ++sent) {
    ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
    std::this_thread::sleep_for(50ms);
  }
  // Received and failed are counted apart: the first shows that reading goes on while sends fail,
  // the second that no failure goes unrecorded.
  ASSERT_TRUE(eventually([&] { return count(p->out(), "msg=\"Got an DIAG message") == 40U; }));
  ASSERT_TRUE(eventually([&] {
    return count(p->out(), "msg=\"failed to send content to MV\"") == 40U;
  })) << "one error per failed report";
  EXPECT_EQ(p->wait(0ms), std::nullopt);

  // Takes the very port the service has been failing on, so delivery must resume without a restart
  // or a new configuration.
  const testing::HttpBackend back{port};
  ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  ASSERT_TRUE(back.waitForRequests(1, 5s));
  EXPECT_NE(back.requests().front().body.find("ETH_CCTV_SystemLifeSign"), std::string::npos);
  // Still 40: the delivered report adds no error, and no earlier failure is logged a second time.
  EXPECT_EQ(count(p->out(), "msg=\"failed to send content to MV\""), 40U);
  stopCleanly(*p);
}

TEST_F(Faults, BackendThatNeverAnswersStillLetsTheServiceStop) {
  testing::HttpBackend silent;
  // The answer is held back far longer than the 3 s allowed for stopping, so a service that waited
  // for it would fail. With three reports, some may still be pending when SIGTERM comes.
  silent.setDelay(60s);
  auto p = startWith(config(silent.url("/api"), 3600));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  ASSERT_TRUE(p->waitForOut("msg=\"failed to send content to MV\"", 5s));
  const std::string out = p->out();
  EXPECT_NE(out.find("Operation timed out after 10"), std::string::npos) << out;
  const auto begin = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(3s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(Faults, SpoolDirectoryRemovedThenRecreated) {
  auto p = startWith(config("http://127.0.0.1:1/x", 3600));
  const auto metrics = dir() / "spool" / "quillon.txt";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(metrics); }));
  std::filesystem::remove_all(dir() / "spool");
  ASSERT_TRUE(p->waitForOut("msg=\"failed to serialize chainmonitoring data\"", 5s));
  std::filesystem::create_directories(dir() / "spool");
  ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  // A later pass must find the recreated folder without a restart. The value is looked for as
  // well, since a pass before the datagram can write the file without it.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(metrics) &&
           testing::ReadFile(metrics).find("ETH_CCTV_SystemLifeSign") != std::string::npos;
  }));
  const std::string text = testing::ReadFile(metrics);
  EXPECT_TRUE(text.starts_with("<<<qd_generic_metrics>>>\n"));
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(p->wait(0ms), std::nullopt);
  stopCleanly(*p);
}

TEST_F(Faults, RandomDatagramsOfEverySizeAreAllAccountedFor) {
  auto p = startWith(config("http://127.0.0.1:1/x", 3600));
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random{20261216};
  // The sizes include the 32 bytes of kDiagExample and the 256 of swvExample, so each port gets
  // one datagram of the right size.
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= 300; ++size)
    sizes.push_back(size);
  for (std::size_t size : {1000U, 2047U, 2048U})
    sizes.push_back(size);
  for (const auto& [port, kind] : {std::pair{diagPort, "DIAG"}, std::pair{swvPort, "SWV"}}) {
    const std::string seen = fmt::format("msg=\"Got an {} message", kind);
    std::size_t sent = 0;
    for (std::size_t size : sizes) {
      Bytes bytes(size);
      for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
      ASSERT_TRUE(sendDatagram(bytes, port));
      // Paced by the service itself in batches, so the socket never overflows.
      if (++sent % 50 == 0 || sent == sizes.size()) {
        ASSERT_TRUE(eventually([&] { return count(p->out(), seen) == sent; })) << kind << sent;
      }
    }
  }
  // Beyond the buffer: cut to what the buffer holds, never a crash. Empty: nothing to hand over.
  for (const int port : {diagPort, swvPort}) {
    ASSERT_TRUE(sendDatagram(Bytes(4000, 0xAB), port));
    ASSERT_TRUE(sendDatagram(Bytes{}, port));
  }
  ASSERT_TRUE(eventually([&] {
    return count(p->out(), "msg=\"Received an empty datagram, nothing to hand over\"") == 2U;
  }));
  // A wrong size's warning comes after its "Got" record: wait for the last of both.
  ASSERT_TRUE(eventually([&] {
    // One copy of the output serves both counts. Per port, 302 of the 303 sizes are wrong and the
    // 4000-byte datagram is one more drop, which makes 606 for both. "Got" records are 304 per
    // port, as an empty datagram has none.
    const std::string out = p->out();
    return count(out, "msg=\"Got an SWV message") == sizes.size() + 1 &&
           count(out, "msg=\"Dropping message with invalid size ") == 2 * sizes.size();
  }));
  const std::string out = p->out();
  EXPECT_EQ(count(out, "msg=\"Got an DIAG message"), sizes.size() + 1);
  // Every wrong size dropped with a warning, every right one made a report.
  EXPECT_EQ(count(out, "msg=\"Dropping message with invalid size "), 2 * sizes.size());
  EXPECT_EQ(p->wait(0ms), std::nullopt);
  stopCleanly(*p);
}

// A small file system of its own for the spool and the log file; skipped
// where this machine does not let the test mount one.
class FullFileSystem : public Faults {
 protected:
  void SetUp() override {
    mountPoint_ = dir() / "small";
    std::filesystem::create_directories(mountPoint_);
    // Mounting needs privileges that a test run may lack. The limit of 256k makes the file system
    // quick to fill and spares the real disk.
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "); the full-disk case is not tested";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped, hence the flag. MNT_DETACH unmounts even if a file
    // there is still open. This has to come before the scratch folder is removed, which happens
    // later, when the fixture is destroyed.
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  // Fills the file system to the last byte.
  void fill() {
    std::ofstream filler{mountPoint_ / "filler", std::ios::binary};
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
    filler.close();
    std::ofstream tail{mountPoint_ / "tail", std::ios::binary};
    // Single bytes use up what a whole block no longer fitted into. Each is flushed, or the stream
    // would buffer it and notice the full disk late.
    while (tail.put('f') && tail.flush()) {
    }
  }
  void makeRoom() {
    std::filesystem::remove(mountPoint_ / "filler");
    std::filesystem::remove(mountPoint_ / "tail");
  }

  std::filesystem::path mountPoint_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, SpoolFilesStayWholeAndLoggingResumes) {
  const auto spoolDir = mountPoint_ / "spool";
  const auto log = mountPoint_ / "log" / "quillon.log";
  std::filesystem::create_directories(spoolDir);
  const std::string path = writeConfig(
      fmt::format("logging:\n  default_level: debug\n  stdout_level: info\n  log_files:\n"
                  "    - filename: {}\nport_diag: {}\nport_swv: {}\ntimeout_in_seconds: 3600\n"
                  "mv_endpoint: http://127.0.0.1:1/x\nchain_monitoring:\n  interval_in_sec: 1\n"
                  "  spool_directory: {}\n",
                  log.string(), diagPort, swvPort, spoolDir.string()),
      false);
  auto p = startWith(path);
  const auto metrics = spoolDir / "quillon.txt";
  ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(metrics) &&
           testing::ReadFile(metrics).find("ETH_CCTV_SystemLifeSign") != std::string::npos;
  }));
  const std::string before = testing::ReadFile(metrics);

  fill();
  // The first byte goes from 0x2A, 42, to 0x11, so a file written after the disk filled up differs
  // from the one kept in `before`.
  Bytes changed = kDiagExample;
  changed[0] = 0x11;  // life sign 17
  // The log file's last page may still have room for a few lines, as many as
  // the lines before happened to leave: datagrams until they no longer fit.
  bool dropped = false;
  // At most 100 rounds of 100 ms, so the test gives up after about 10 s. The notice is read from
  // standard error, as the full log file cannot take it.
  for (int i = 0; i < 100 && !dropped; ++i) {
    ASSERT_TRUE(sendDatagram(changed, diagPort));
    dropped = p->waitForErr("lines dropped: no space left on device", 100ms);
  }
  ASSERT_TRUE(dropped) << p->err();
  // Waiting for this record proves that a pass has met the full disk; comparing the file earlier
  // would show nothing.
  ASSERT_TRUE(p->waitForOut("msg=\"failed to serialize chainmonitoring data\"", 10s));
  EXPECT_EQ(testing::ReadFile(metrics), before);  // the old file, whole

  makeRoom();
  // No new datagram is needed: life sign 17 arrived while the disk was full, and a later pass
  // writes it.
  ASSERT_TRUE(eventually([&] {
    const std::string text = testing::ReadFile(metrics);
    return text.find(fmt::format("{:<45} 17\n", "ETH_CCTV_SystemLifeSign")) != std::string::npos;
  }));
  // This datagram gives the logger something to write now that there is room.
  ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  ASSERT_TRUE(p->waitForErr("writing again", 10s)) << p->err();
  // One notice covers the whole outage, however many lines were lost in it.
  EXPECT_EQ(count(p->err(), "lines dropped"), 1U);
  stopCleanly(*p);

  // Every line in the log file is a whole JSON object.
  std::istringstream lines{testing::ReadFile(log)};
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // A line cut short by the full disk would lack the closing quote and brace.
    EXPECT_TRUE(line.starts_with("{\"") && line.ends_with("\"}")) << line;
  }
  // Without this, an empty or absent log would pass the loop unchecked.
  EXPECT_GT(n, 0U);
}

}  // namespace
}  // namespace quillon::e2e

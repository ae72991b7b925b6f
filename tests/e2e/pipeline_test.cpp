// Datagrams and silence through the real binary, to a real back end and the spool files.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/e2e.hpp"
#include "support/emulation.hpp"
#include "support/http_backend.hpp"

namespace quillon::e2e {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

long residentKiB(int pid) {
  std::ifstream in{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class Pipeline : public BinaryTest {
 protected:
  testing::HttpBackend backend;
  std::vector<int> ports = freeUdpPorts(2);
  int diagPort = ports[0];
  int swvPort = ports[1];

  std::unique_ptr<testing::Process> startService(int timeout, int holdDown = 0,
                                                 const std::vector<std::string>& launcher = {}) {
    const std::string config = writeConfig(
        "logging:\n  default_level: debug\n  stdout_level: debug\n" +
            fmt::format("port_diag: {}\nport_swv: {}\ntimeout_in_seconds: {}\n"
                        "hold_down_in_seconds: {}\nmv_endpoint: {}\n",
                        diagPort, swvPort, timeout, holdDown, backend.url("/api/status")) +
            "chain_monitoring:\n  interval_in_sec: 1\n  spool_directory: " + spool() + "\n",
        false);
    auto p = start({"-config", config}, launcher);
    EXPECT_TRUE(p->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"", 10s)) << p->out();
    return p;
  }

  std::string spoolFile() const { return testing::ReadFile(dir() / "spool" / "quillon.txt"); }

  // The first request whose body contains `text`.
  std::optional<testing::HttpRequest> requestWith(const std::string& text) {
    for (auto& r : backend.requests())
      if (r.body.find(text) != std::string::npos) return r;
    return std::nullopt;
  }

  static void stopCleanly(testing::Process& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(3s), 0) << p.out();
  }
};

TEST_F(Pipeline, SilentRecorderGivesOfflineReportsFromBothWatchdogs) {
  auto p = startService(1);
  ASSERT_TRUE(backend.waitForRequests(4, 10s));
  const std::regex offline{
      R"(\{"ZKR-Header":\{"rollingStockNumber":"1234","timeOfGeneration":")"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\},"Device":\[\{"deviceIdentification":"CCTV",)"
      R"("deviceIsAvailable":false,"DeviceProperty":\[\]\}\]\})"};
  for (const auto& r : backend.requests()) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/api/status");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_TRUE(std::regex_match(r.body, offline)) << r.body;
  }
  stopCleanly(*p);
  EXPECT_NE(p->out().find("msg=\"Generating DeviceStatus offline message for RSU 1234 at "),
            std::string::npos);
}

TEST_F(Pipeline, DatagramsBecomeReportsAndSpoolLines) {
  auto p = startService(3600);
  ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  ASSERT_TRUE(backend.waitForRequests(1, 10s));
  auto diag = requestWith("\"deviceIsAvailable\":true");
  ASSERT_TRUE(diag);
  EXPECT_NE(
      diag->body.find(
          R"({"propertyName":"ETH_CCTV_SystemLifeSign","propertyIsAvailable":true,"propertyValue":"42",)"),
      std::string::npos)
      << diag->body;
  EXPECT_NE(
      diag->body.find(
          R"({"propertyName":"ETH_CCTV_DIAG_CAM_mBvk2_FCamCom_Fault","propertyIsAvailable":true,"propertyValue":"true",)"),
      std::string::npos);

  ASSERT_TRUE(eventually([&] { return lines(spoolFile()).size() == 144; })) << spoolFile();
  const auto diagLines = lines(spoolFile());
  EXPECT_EQ(diagLines[0], "<<<qd_generic_metrics>>>");
  EXPECT_EQ(diagLines[2],
            "YB       multi,string              ETH_CCTV_SystemLifeSign                       42");

  ASSERT_TRUE(sendDatagram(swvExample(), swvPort));
  ASSERT_TRUE(backend.waitForRequests(2, 10s));
  auto swv = requestWith("ETH_CCTV_DVRSysSwV");
  ASSERT_TRUE(swv);
  EXPECT_NE(
      swv->body.find(
          R"("propertyName":"ETH_CCTV_Cam6SwV_mBvk2","propertyIsAvailable":true,"propertyValue":"4.1.9.7",)"),
      std::string::npos);
  ASSERT_TRUE(eventually([&] { return lines(spoolFile()).size() == 185; })) << spoolFile();
  EXPECT_EQ(lines(spoolFile())[144],
            "YB       multi,string              ETH_CCTV_DVRSysSwV                            "
            "2.5.0.17");
  EXPECT_EQ(testing::ReadFile(dir() / "spool" / "quillon_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  stopCleanly(*p);
}

// What `top -H` shows an operator: every long-running thread by its task.
TEST_F(Pipeline, LongRunningThreadsCarryTheirNames) {
  auto p = startService(3600);
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& thread : testing::ThreadsOf(p->pid()))
      found.insert(thread.name);
    return found;
  };
  const std::set<std::string> expected{"listen-diag", "listen-swv", "watch-diag",  "watch-swv",
                                       "sender",      "mirroring",  "spool-writer"};
  EXPECT_TRUE(eventually([&] {
    const auto found = names();
    return std::includes(found.begin(), found.end(), expected.begin(), expected.end());
  })) << fmt::format("{}", fmt::join(names(), " "));
  stopCleanly(*p);
}

// Batch work, so that a thread handing a report on is not preempted by the
// one it wakes; a policy the service was started with is its starter's choice.
TEST_F(Pipeline, ThreadsRunAsBatchWorkUnlessStartedUnderAnotherPolicy) {
  QUILLON_SKIP_UNDER_EMULATION("the emulator's own thread keeps the policy it started with");
  const auto policies = [](int pid) {
    std::set<int> found;
    for (const auto& thread : testing::ThreadsOf(pid))
      // A thread that ended meanwhile has no policy.
      if (const int policy = ::sched_getscheduler(thread.id); policy >= 0) found.insert(policy);
    return found;
  };
  for (const auto& [launcher, policy] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{}, SCHED_BATCH}, {{"/usr/bin/chrt", "--idle", "0"}, SCHED_IDLE}}) {
    auto p = startService(3600, 0, launcher);
    EXPECT_EQ(policies(p->pid()), std::set<int>{policy})
        << fmt::format("{}", fmt::join(launcher, " "));
    stopCleanly(*p);
  }
}

TEST_F(Pipeline, HoldDownDropsAndWarns) {
  auto p = startService(3600, 60);
  ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  ASSERT_TRUE(backend.waitForRequests(1, 10s));
  ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  EXPECT_TRUE(
      p->waitForOut("level=warning msg=\"Message received within hold down time, dropping\"", 10s));
  stopCleanly(*p);
  EXPECT_EQ(backend.requestCount(), 1u);
}

TEST_F(Pipeline, DatagramToIpv6LoopbackArrives) {
  const int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this host";
  ::close(probe);
  auto p = startService(3600);
  if (!sendDatagram(kDiagExample, diagPort, true)) {
    stopCleanly(*p);
    GTEST_SKIP() << "cannot send to ::1 on this host";
  }
  ASSERT_TRUE(backend.waitForRequests(1, 10s));
  EXPECT_TRUE(requestWith("\"deviceIsAvailable\":true"));
  stopCleanly(*p);
}

TEST_F(Pipeline, ShutdownStopsTheListenersInOrder) {
  auto p = startService(3600);
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(3s), 0);
  const std::string out = p->out();
  const auto shutting = out.find("msg=\"Shutting down\"");
  ASSERT_NE(shutting, std::string::npos);
  const auto done = out.find("msg=\"ReadHandler received Done signal\"", shutting);
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"ReadHandler received Done signal\"", done + 1), std::string::npos);
}

TEST_F(Pipeline, BackPressureKeepsMemoryFlatAndRecovers) {
  backend.setDelay(1500ms);  // longer than the sender's limit: every report fails
  auto p = startService(3600);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(sendDatagram(kDiagExample, diagPort));
  ASSERT_TRUE(p->waitForOut("msg=\"failed to send content to MV\"", 10s));
  const long before = residentKiB(p->pid());
  for (int i = 0; i < 2000; ++i)
    sendDatagram(kDiagExample, diagPort);
  // A soak, not a synchronisation: the queues are bounded and the rest waits
  // in the socket, so resident memory must not follow the flood.
  std::this_thread::sleep_for(2s);
  const long after = residentKiB(p->pid());
  EXPECT_LT(after - before, 4096) << before << " KiB before, " << after << " KiB after";

  backend.setDelay(0ms);
  const std::size_t seen = backend.requestCount();
  ASSERT_TRUE(p->waitForOut("msg=\"Message sent to MV, response code 200\"", 20s)) << p->out();
  EXPECT_GT(backend.requestCount(), seen);
  stopCleanly(*p);
}

}  // namespace
}  // namespace quillon::e2e

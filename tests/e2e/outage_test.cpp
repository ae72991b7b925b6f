// The outage journal through the real binary: what the back end missed while
// it answered 503 reaches it afterwards, in order, each report as it was made.

#include <signal.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "e2e/e2e.hpp"
#include "support/http_backend.hpp"

namespace quillon::e2e {
namespace {

class OutageJournal : public BinaryTest {
 protected:
  testing::HttpBackend backend;
  std::vector<int> ports = freeUdpPorts(2);

  std::unique_ptr<testing::Process> startService() {
    const std::string config = writeConfig(
        fmt::format("logging:\n  default_level: info\n  stdout_level: info\n"
                    "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 60\n"
                    "hold_down_in_seconds: 0\nmv_endpoint: {}\n"
                    "chain_monitoring:\n  interval_in_sec: 1\n  spool_directory: {}\n"
                    "  publish_health: true\n"
                    "mv_outage_journal:\n  directory: {}\n",
                    ports[0], ports[1], backend.url("/api"), spool(), journalDir().string()),
        false);
    auto p = start({"-config", config});
    EXPECT_TRUE(p->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"", 10s)) << p->out();
    return p;
  }
  std::filesystem::path journalDir() const { return dir() / "state" / "journal"; }

  // A diagnostic datagram with its own life sign, healthy or with one camera fault.
  static Bytes diag(std::uint8_t sign, bool cameraFault) {
    Bytes bytes = kDiagHealthy;
    bytes[0] = sign;
    if (cameraFault) bytes[8] = 0x40;
    return bytes;
  }
  // Sends a datagram and waits for the request count to reach `requests`.
  void step(const Bytes& datagram, std::size_t requests) {
    ASSERT_TRUE(sendDatagram(datagram, ports[0]));
    ASSERT_TRUE(backend.waitForRequests(requests, 10s)) << backend.requestCount();
  }
  // The life sign's value in a body, one digit.
  static std::string lifeSign(const std::string& body) {
    const std::string key =
        R"({"propertyName":"ETH_CCTV_SystemLifeSign","propertyIsAvailable":true,"propertyValue":")";
    const auto at = body.find(key);
    return at == std::string::npos ? std::string{} : body.substr(at + key.size(), 1);
  }
  std::string journalLine() const {
    const auto path = dir() / "spool" / "60quillon_health.txt";
    if (!std::filesystem::exists(path)) return "";
    std::istringstream in{testing::ReadFile(path)};
    for (std::string l; std::getline(in, l);)
      if (l.find("\"quillon outage journal\"") != std::string::npos) return l;
    return "";
  }
};

TEST_F(OutageJournal, ChangesMadeDuringAnOutageFollowInOrderWithTheirOwnTimes) {
  std::filesystem::create_directories(dir() / "state");
  // A accepted, then 503 for the next four requests, then 204 again.
  for (const int status : {204, 503, 503, 503, 503})
    backend.pushReply({.status = status});
  auto p = startService();
  EXPECT_EQ(std::filesystem::status(journalDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(step(diag(1, false), 1));  // A, accepted
  ASSERT_NO_FATAL_FAILURE(step(diag(2, false), 2));  // B: as A, not kept
  ASSERT_NO_FATAL_FAILURE(step(diag(3, true), 3));   // C: a fault, kept
  ASSERT_NO_FATAL_FAILURE(step(diag(4, true), 4));   // D: C goes again, D is C's state
  ASSERT_NO_FATAL_FAILURE(step(diag(5, false), 5));  // E: C goes again, E kept
  ASSERT_TRUE(eventually([&] {
    return journalLine().starts_with("1 \"quillon outage journal\" held=2|");
  })) << journalLine();
  ASSERT_NO_FATAL_FAILURE(step(diag(6, false), 8));  // F, after C and E

  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 8u);
  const std::string& c = requests[2].body;
  // While the link was down, one request per report: C, then C again for D and for E.
  EXPECT_EQ(requests[3].body, c);
  EXPECT_EQ(requests[4].body, c);
  // Afterwards C byte for byte, then E with its own life sign and time, then F.
  EXPECT_EQ(requests[5].body, c);
  const auto generated = [](const std::string& body) {
    const auto at = body.find("\"timeOfGeneration\":\"") + 20;
    return body.substr(at, body.find('"', at) - at);
  };
  EXPECT_EQ(lifeSign(c), "3");
  EXPECT_EQ(lifeSign(requests[6].body), "5");
  EXPECT_EQ(lifeSign(requests[7].body), "6");
  EXPECT_LE(generated(c), generated(requests[6].body));
  EXPECT_LE(generated(requests[6].body), generated(requests[7].body));
  EXPECT_EQ(requests[6].header("Content-Type"), "application/json");
  ASSERT_TRUE(eventually([&] {
    return journalLine() ==
           "0 \"quillon outage journal\" held=0|oldest_age=0|dropped=0|rejected=0 empty";
  })) << journalLine();
  // With the journal the clock is watched too.
  EXPECT_NE(testing::ReadFile(dir() / "spool" / "60quillon_health.txt").find("\"quillon clock\""),
            std::string::npos);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(3s), 0) << p->out();
}

// Killed in the middle of an outage: what was kept is sent after the restart.
TEST_F(OutageJournal, KeptChangesOutliveAKill) {
  std::filesystem::create_directories(dir() / "state");
  backend.pushReply({.status = 503});
  backend.pushReply({.status = 503});
  {
    auto p = startService();
    ASSERT_NO_FATAL_FAILURE(step(diag(1, true), 1));   // kept: its kind's first state
    ASSERT_NO_FATAL_FAILURE(step(diag(2, false), 2));  // the first again, this one kept
    ASSERT_TRUE(p->waitForOut("(2 held)", 5s)) << p->out();
    p->signal(SIGKILL);
    p->wait(3s);
  }
  auto p = startService();
  EXPECT_TRUE(p->waitForOut("2 reports to send again", 5s)) << p->out();
  ASSERT_NO_FATAL_FAILURE(step(diag(3, false), 5));
  const auto requests = backend.requests();
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(lifeSign(requests[3].body), "2");
  EXPECT_EQ(lifeSign(requests[4].body), "3");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(3s), 0) << p->out();
}

// A journal that is garbage, or a directory that cannot be made: warned of, and
// the live reports go on.
TEST_F(OutageJournal, ABrokenJournalIsWarnedOfAndReportsGoOn) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string warning;
  } cases[] = {
      {"garbage",
       [&] {
         std::filesystem::create_directories(journalDir());
         testing::WriteFile(journalDir() / "outage.journal", std::string(100, 'x'));
       },
       "it is no outage journal: dropped whole"},
      {"under a file",
       [&] {
         std::filesystem::remove_all(dir() / "state");
         testing::WriteFile(dir() / "state", "");
       },
       "running without the journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const std::size_t before = backend.requestCount();
    auto p = startService();
    EXPECT_TRUE(p->waitForOut(c.warning, 5s)) << p->out();
    ASSERT_NO_FATAL_FAILURE(step(diag(1, false), before + 1));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(3s), 0) << p->out();
  }
}

}  // namespace
}  // namespace quillon::e2e

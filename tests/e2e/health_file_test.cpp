// The service's own health as a local check in the spool directory, through the real binary.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "e2e/e2e.hpp"
#include "support/http_backend.hpp"

namespace quillon::e2e {
namespace {

class HealthFile : public BinaryTest {
 protected:
  testing::HttpBackend backend;
  std::vector<int> ports = freeUdpPorts(2);

  std::unique_ptr<testing::Process> startService(int timeout, bool publish = true) {
    const std::string config = writeConfig(
        fmt::format("logging:\n  default_level: info\n  stdout_level: info\n"
                    "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: {}\nmv_endpoint: {}\n"
                    "chain_monitoring:\n  interval_in_sec: 1\n  spool_directory: {}\n{}",
                    ports[0], ports[1], timeout, backend.url("/api"), spool(),
                    publish ? "  publish_health: true\n" : ""),
        false);
    auto p = start({"-config", config});
    EXPECT_TRUE(p->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"", 10s)) << p->out();
    return p;
  }

  // Three one-second passes are less than a minute: the file is shipped for 60 s after a pass.
  std::filesystem::path healthPath() const { return dir() / "spool" / "60quillon_health.txt"; }

  // The line of the check `name`, as the file holds it now.
  std::string line(const std::string& name) const {
    if (!std::filesystem::exists(healthPath())) return "";
    std::istringstream in{testing::ReadFile(healthPath())};
    for (std::string l; std::getline(in, l);)
      if (l.find("\"" + name + "\"") != std::string::npos) return l;
    return "";
  }
  std::vector<std::string> spoolFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator{dir() / "spool"})
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool lineStartsWith(const std::string& name, const std::string& start,
                      std::chrono::milliseconds within = 5s) const {
    return eventually([&] { return line(name).starts_with(start); }, within);
  }
};

// Reads the file over and over on a thread of its own: every read must be a
// whole file of three local-check lines after the section header.
class WholeFileReader {
 public:
  explicit WholeFileReader(std::filesystem::path path)
      : thread_([this, path = std::move(path)](std::stop_token stop) {
          static const std::regex check{R"([0-3] "[^"]+" (-|[a-z_]+=\d+(\|[a-z_]+=\d+)*) [^\n]+)"};
          while (!stop.stop_requested()) {
            std::error_code ec;
            if (std::filesystem::exists(path, ec)) {
              const std::string text = testing::ReadFile(path);
              std::istringstream in{text};
              std::vector<std::string> lines;
              for (std::string l; std::getline(in, l);)
                lines.push_back(l);
              ++reads_;
              const bool whole =
                  text.ends_with('\n') && lines.size() == 4 && lines[0] == "<<<local:sep(0)>>>" &&
                  std::regex_match(lines[1], check) && std::regex_match(lines[2], check) &&
                  std::regex_match(lines[3], check);
              if (!whole) bad_ = text;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~WholeFileReader() { thread_.request_stop(); }
  std::string bad() {
    thread_.request_stop();
    thread_.join();
    return bad_;
  }
  int reads() const { return reads_; }

 private:
  std::atomic<int> reads_{0};
  std::string bad_;
  std::jthread thread_;
};

TEST_F(HealthFile, DeliveryLineFollowsTheBackendsAnswers) {
  auto p = startService(3600);
  WholeFileReader reader{healthPath()};
  ASSERT_TRUE(lineStartsWith("quillon delivery",
                             "0 \"quillon delivery\" delivered=0|refused=0|"
                             "failed=0|bytes_sent=0 no report sent yet"))
      << line("quillon delivery");
  EXPECT_EQ(line("quillon recorder"),
            "0 \"quillon recorder\" diag_received=0|diag_wrong_size=0|diag_held_down=0|"
            "swv_received=0|swv_wrong_size=0|swv_held_down=0|diag_stale=0|diag_overflow=0|"
            "swv_stale=0|swv_overflow=0 nothing heard yet");
  EXPECT_EQ(line("quillon recorder values"),
            "0 \"quillon recorder values\" - no diagnostic report yet");

  struct Step {
    int status;
    std::string start;
  };
  for (const Step& step : {Step{204, "0 \"quillon delivery\" delivered=1|refused=0|failed=0|"},
                           Step{500, "1 \"quillon delivery\" delivered=1|refused=1|failed=0|"},
                           Step{204, "0 \"quillon delivery\" delivered=2|refused=1|failed=0|"}}) {
    SCOPED_TRACE(step.status);
    backend.setStatus(step.status);
    const std::size_t before = backend.requestCount();
    ASSERT_TRUE(sendDatagram(kDiagExample, ports[0]));
    ASSERT_TRUE(backend.waitForRequests(before + 1, 5s));
    // Within one pass (1 s), and a little for the answer to be counted.
    ASSERT_TRUE(lineStartsWith("quillon delivery", step.start, 1500ms)) << line("quillon delivery");
    EXPECT_TRUE(line("quillon delivery").ends_with(fmt::format("last answer {}", step.status)));
  }
  EXPECT_TRUE(line("quillon recorder")
                  .starts_with("0 \"quillon recorder\" diag_received=3|diag_wrong_size=0|"
                               "diag_held_down=0|swv_received=0|swv_wrong_size=0|swv_held_down=0"));
  EXPECT_EQ(line("quillon recorder values"),
            "1 \"quillon recorder values\" off_healthy=6 6 values not healthy: "
            "ETH_CCTV_FTempSensStor_Ok, ETH_CCTV_FTempSensStor_TooHot, "
            "ETH_CCTV_DIAG_DVR_FVARNComFault, ETH_CCTV_DIAG_CAM_mBvk1_FCam_Fault, "
            "ETH_CCTV_DIAG_CAM_ABv6_Cam6_Obstruction and 1 more");
  // A healthy recorder: the values line turns OK; the datagram counts go on.
  ASSERT_TRUE(sendDatagram(kDiagHealthy, ports[0]));
  ASSERT_TRUE(lineStartsWith("quillon recorder values",
                             "0 \"quillon recorder values\" off_healthy=0 every value healthy",
                             1500ms))
      << line("quillon recorder values");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(3s), 0);
  EXPECT_EQ(reader.bad(), "");
  EXPECT_GT(reader.reads(), 0);
}

TEST_F(HealthFile, RecorderLineShowsTheSilentKinds) {
  auto p = startService(1);
  ASSERT_TRUE(lineStartsWith("quillon recorder", "2 \"quillon recorder\""))
      << line("quillon recorder");
  EXPECT_TRUE(line("quillon recorder").ends_with(" diagnostic and software version silent"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(3s), 0);
}

TEST_F(HealthFile, NoThirdFileUnlessAskedFor) {
  // Left by earlier runs: with their last states they would be shipped for ever.
  for (const char* name : {"quillon_health.txt", "60quillon_health.txt", "600quillon_health.txt"})
    testing::WriteFile(dir() / "spool" / name, "<<<local:sep(0)>>>\n0 \"quillon delivery\" - ok\n");
  auto p = startService(3600, false);
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(dir() / "spool" / "quillon_stats.txt"); }));
  EXPECT_EQ(spoolFiles(), (std::vector<std::string>{"quillon.txt", "quillon_stats.txt"}));
  std::this_thread::sleep_for(1500ms);  // past the next pass
  EXPECT_FALSE(std::filesystem::exists(healthPath()));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(3s), 0);
}

// What the monitoring agent ships from the spool directory at `now`: every
// file but the dot files, except one whose name starts with a number of
// seconds that is older than that (a copy of the agent's own rule).
std::string agentSpool(const std::filesystem::path& spool, std::int64_t now) {
  const std::string script = R"sh(
cd "$1" || exit 1
for f in *; do
  [ -f "$f" ] || continue
  age=${f%%[!0-9]*}
  if [ -n "$age" ] && [ $(($2 - $(stat -c %Y "$f"))) -gt "$age" ]; then continue; fi
  cat "$f"
done
)sh";
  testing::Process agent{"/bin/sh",
                         {"-c", script, "sh", spool.string(), std::to_string(now)},
                         {{"PATH", "/usr/bin:/bin"}}};
  EXPECT_EQ(agent.wait(10s), 0) << agent.err();
  return agent.out();
}

TEST_F(HealthFile, ADeadServiceGoesStaleAndOldNamesAreRemovedAtStart) {
  for (const char* name : {"quillon_health.txt", "600quillon_health.txt"})
    testing::WriteFile(dir() / "spool" / name, "<<<local:sep(0)>>>\n0 \"quillon delivery\" - ok\n");
  testing::WriteFile(dir() / "spool" / "other_health.txt", "theirs\n");
  auto p = startService(3600);
  ASSERT_TRUE(lineStartsWith("quillon delivery", "0 \"quillon delivery\""));
  EXPECT_EQ(spoolFiles(), (std::vector<std::string>{"60quillon_health.txt", "other_health.txt",
                                                    "quillon.txt", "quillon_stats.txt"}));

  p->signal(SIGKILL);
  ASSERT_EQ(p->wait(5s), 128 + SIGKILL);
  const std::int64_t lastPass =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(std::filesystem::last_write_time(healthPath()))
              .time_since_epoch())
          .count();
  const std::string health = testing::ReadFile(healthPath());
  // Shipped for a minute after the last pass, then no more; the contract's
  // files have no age in their names and are shipped as before.
  for (const std::int64_t after : {0, 60, 61, 3600}) {
    SCOPED_TRACE(after);
    const std::string shipped = agentSpool(dir() / "spool", lastPass + after);
    EXPECT_EQ(shipped.find(health) != std::string::npos, after <= 60) << shipped;
    EXPECT_NE(shipped.find("<<<qd_generic_metrics>>>\n"), std::string::npos);
    EXPECT_EQ(shipped.find("quillon delivery\" - ok"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillon::e2e

// The log file under the system's own rotation tool, through the real binary:
// rotations while the service writes as fast as datagrams come.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.hpp"

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogrotate = "/usr/sbin/logrotate";

// Each datagram of a wrong size gives exactly two lines, a warning that names
// its size and the handler's error, so the sizes number the datagrams, modulo
// the count of sizes.
std::vector<int> wrongSizes() {
  std::vector<int> sizes;
  for (int size = 1; size < 2048; ++size)
    if (size != 32) sizes.push_back(size);
  return sizes;
}
const std::vector<int> kSizes = wrongSizes();
constexpr int kLinesPerDatagram = 2;

// About 580 KB of lines between two rotations, so that two together pass the
// 1 MB limit: a count that missed the cut would rotate early.
constexpr int kRotations = 3;
constexpr int kPerRotation = 3000;
// How far the recorder may run ahead of a rotation that is due.
constexpr int kSlack = 500;
// Datagrams sent but not yet logged: few enough that the socket buffer (about
// 200 KB, 2 KB datagrams taking twice that) never drops one.
constexpr int kInFlight = 16;

struct Line {
  std::string text;
  int size = 0;  // the size of a warning line; 0 for the other lines
};

// The lines of `path`, each checked as one JSON object of the log's form.
std::vector<Line> readLog(const fs::path& path) {
  static const std::regex object{
      R"re(\{("error":"([^"\\]|\\.)*",)?"level":"(error|warning|info)","msg":"([^"\\]|\\.)*",)re"
      R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})re"};
  static const std::regex warning{R"re(.*"msg":"Dropping message with invalid size (\d+)".*)re"};
  const std::string text = testing::ReadFile(path);
  EXPECT_EQ(text.find('\0'), std::string::npos) << path;
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << path;
  std::vector<Line> lines;
  std::istringstream in{text};
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, object)) << path << ": " << l;
    std::smatch m;
    lines.push_back({l, std::regex_match(l, m, warning) ? std::stoi(m[1]) : 0});
  }
  return lines;
}

int position(int size) {
  return static_cast<int>(std::lower_bound(kSizes.begin(), kSizes.end(), size) - kSizes.begin());
}

// The datagram numbers of the warning lines of one file, counted on from
// `previous` (the number before its first line); gaps are in the numbers.
std::vector<int> numbers(const std::vector<Line>& lines, int previous) {
  std::vector<int> result;
  const int count = static_cast<int>(kSizes.size());
  for (const Line& line : lines) {
    if (line.size == 0) continue;
    const int last = result.empty() ? previous : result.back();
    const int step = ((position(line.size) - (last + count) % count) % count + count) % count;
    result.push_back(last + (step == 0 ? count : step));
  }
  return result;
}

struct Mode {
  const char* name;
  const char* directive;  // what logrotate does with the live file
  // Moving the file loses nothing; copying it loses what is written between
  // the copy and the cut, which is the tool's own limit.
  bool lossless;
};

class LogRotation : public BinaryTest {};

TEST_F(LogRotation, EveryLineSurvivesWholeAndNoneLandsAtTheOldOffset) {
  ASSERT_TRUE(fs::exists(kLogrotate)) << "scripts/install-deps installs logrotate";
  for (const Mode& mode :
       {Mode{"copytruncate", "copytruncate", false}, Mode{"create", "create", true}}) {
    SCOPED_TRACE(mode.name);
    const fs::path logDir = dir() / mode.name;
    const fs::path log = logDir / "quillon.log";
    const auto ports = freeUdpPorts(2);
    const std::string config = writeConfig(
        fmt::format("logging:\n  default_level: info\n  stdout_level: info\n  log_files:\n"
                    "    - filename: {}\n      size_limit_in_mb: 1\n"
                    "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 3600\n"
                    "hold_down_in_seconds: 0\nmv_endpoint: http://127.0.0.1:1/api\n",
                    log.string(), ports[0], ports[1]));
    // No signal: the service is not told of a rotation.
    const fs::path rotateConfig = dir() / (std::string{mode.name} + ".logrotate");
    testing::WriteFile(rotateConfig, fmt::format("{} {{\n  {}\n  rotate 10\n  nocompress\n}}\n",
                                                 log.string(), mode.directive));

    auto service = start({"-config", config});
    ASSERT_TRUE(service->waitForOut("msg=\"Started quillon on RSU KOLT48B 1234\"", 10s))
        << service->out() << service->err();
    const std::size_t base = service->outLines();
    const auto logged = [&](int datagrams) {
      return service->waitForOutLines(
          base + static_cast<std::size_t>(datagrams * kLinesPerDatagram), 60s);
    };

    // Sends until asked to stop, so that lines keep coming while the tool
    // works, but never past `allowed`: between two rotations the file takes
    // about kPerRotation datagrams' lines, well below its limit.
    std::atomic<int> sent{0};
    std::atomic<bool> stalled{false};
    std::mutex gateMutex;
    std::condition_variable_any gateMoved;
    int allowed = kPerRotation + kSlack;
    const auto openGate = [&](int to) {
      {
        std::lock_guard lock{gateMutex};
        allowed = to;
      }
      gateMoved.notify_all();
    };
    std::jthread recorder{[&](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        {
          std::unique_lock lock{gateMutex};
          if (!gateMoved.wait(lock, stop, [&] { return i < allowed; })) return;
        }
        if (i >= kInFlight && !logged(i - kInFlight + 1)) {
          stalled = true;
          return;
        }
        sendDatagram(Bytes(static_cast<std::size_t>(kSizes[i % kSizes.size()]), 0x55), ports[0]);
        sent = i + 1;
      }
    }};

    // The first datagram number each rotation's new file must hold: every one
    // sent after the tool had finished.
    std::vector<int> sentAfter;
    int mark = kPerRotation;
    for (int r = 1; r <= kRotations; ++r) {
      ASSERT_TRUE(logged(mark)) << "rotation " << r;
      auto tool = std::make_unique<testing::Process>(
          kLogrotate,
          std::vector<std::string>{"-f", "-s",
                                   (dir() / (std::string{mode.name} + ".state")).string(),
                                   rotateConfig.string()},
          env);
      ASSERT_EQ(tool->wait(30s), 0) << tool->out() << tool->err();
      sentAfter.push_back(sent.load());
      // A moved file is let go at the first line after a second: lines must
      // keep coming until the new file has one. A few at each look, so that
      // however late this thread looks on a busy machine, what reaches the new
      // file before the gate closes again stays far below its limit.
      ASSERT_TRUE(eventually([&] {
        if (fs::exists(log) && fs::file_size(log) > 0) return true;
        openGate(sent.load() + kInFlight);
        return false;
      }));
      mark = sent.load() + kPerRotation;
      openGate(mark + kSlack);
    }
    recorder.request_stop();
    recorder.join();
    ASSERT_FALSE(stalled);
    const int total = sent.load();
    ASSERT_TRUE(logged(total));
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(10s), 0);

    // The service never rotated on its own: its backups would be quillon-<time>.log.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{logDir})
      names.push_back(entry.path().filename().string());
    std::vector<std::string> expected{"quillon.log"};
    for (int r = 1; r <= kRotations; ++r)
      expected.push_back(fmt::format("quillon.log.{}", r));
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));

    // Oldest first: the tool's copies, then the live file.
    int previous = -1;
    int found = 0;
    for (int file = 0; file <= kRotations; ++file) {
      SCOPED_TRACE(file);
      const fs::path path =
          file == kRotations ? log : logDir / fmt::format("quillon.log.{}", kRotations - file);
      const std::vector<int> got = numbers(readLog(path), previous);
      ASSERT_FALSE(got.empty());
      for (std::size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i], got[i - 1] + 1) << "a line lost inside " << path;
      if (mode.lossless || file == 0) {
        EXPECT_EQ(got.front(), previous + 1);
      }
      if (!mode.lossless && file > 0) {
        // Every line written after the cut is in the file that was cut.
        EXPECT_LE(got.front(), sentAfter[static_cast<std::size_t>(file - 1)]);
      }
      previous = got.back();
      found += static_cast<int>(got.size());
    }
    EXPECT_EQ(previous, total - 1);
    if (mode.lossless) {
      EXPECT_EQ(found, total);
    }
  }
}

}  // namespace
}  // namespace quillon::e2e

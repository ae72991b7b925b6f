#include "app/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/testing.hpp"
#include "support/output_file.hpp"
#include "support/temp_dir.hpp"

namespace quillon::app {
namespace {

using quillon::testing::ReadFile;
using quillon::testing::TempDir;

using quillon::testing::kAllLevels;
using quillon::testing::OutputFile;

// Replaces every well-formed timestamp with T, so whole outputs compare byte for byte.
std::string withoutTimes(const std::string& text) {
  static const std::regex kTime{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00)"};
  std::string out = std::regex_replace(text, kTime, "T");
  out = std::regex_replace(out, std::regex{R"(time="T")"}, "time=T");
  return out;
}

std::string readIfThere(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? ReadFile(path) : "<missing>";
}

// Expected outputs for one record per level, from panic down to `threshold`.
std::string textRecords(log::Level threshold) {
  std::string out;
  for (log::Level level : kAllLevels) {
    if (level > threshold) break;
    const std::string name{log::LevelName(level)};
    out += "time=T level=" + name + " msg=record-" + name + "\n";
  }
  return out;
}
std::string jsonRecords(log::Level threshold) {
  std::string out;
  for (log::Level level : kAllLevels) {
    if (level > threshold) break;
    const std::string name{log::LevelName(level)};
    out += R"({"level":")" + name + R"(","msg":"record-)" + name + R"(","time":"T"})" + "\n";
  }
  return out;
}
std::string textWarning(const std::string& message) {
  return "time=T level=warning msg=\"" + message + "\"\n";
}
std::string jsonWarning(const std::string& message) {
  return R"({"level":"warning","msg":")" + message + R"(","time":"T"})" + "\n";
}

void emitEveryLevel() {
  for (log::Level level : kAllLevels)
    log::Emit(level, "record-" + std::string(log::LevelName(level)), std::nullopt);
}

class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    setenv("TZ", "UTC-1", 1);
    tzset();
    log::testing::Reset(out_.fd(), err_.fd());
  }
  void TearDown() override {
    log::testing::Reset();
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  LogFile file(const std::string& name, std::optional<std::string> filter = std::nullopt,
               std::optional<std::int64_t> sizeLimit = std::nullopt) const {
    return LogFile{(dir_ / name).string(), std::move(filter), sizeLimit};
  }

  TempDir dir_;
  OutputFile out_{dir_ / "stdout"};
  OutputFile err_{dir_ / "stderr"};

 private:
  std::optional<std::string> savedTz_;
};

struct RoutingCase {
  std::string name;
  LoggingConfig config;
  std::string stderrText;
  std::string stdoutText;
  std::vector<std::string> fileTexts;  // of a.log, b.log, ...
};

TEST_F(InitLoggerTest, RoutesEachLevelWhereTheConfigurationSays) {
  using log::Level;
  const std::string a = (dir_ / "a.log").string();
  const std::string b = (dir_ / "b.log").string();
  const RoutingCase cases[] = {
      {"no logging block",
       {},
       textWarning("failed to parse default loglevel , using info level") +
           textWarning("failed to parse stdout loglevel , using error level"),
       textRecords(Level::Error),
       {}},
      {"level names in any case", {"WARN", "Warning", {}}, "", textRecords(Level::Warning), {}},
      {"stdout below the logger's level", {"info", "debug", {}}, "", textRecords(Level::Info), {}},
      {"a file takes the logger's level",
       {"debug", "", std::vector{file("a.log")}},
       textWarning("failed to parse stdout loglevel , using error level"),
       textRecords(Level::Error),
       {jsonRecords(Level::Debug)}},
      {"a file with its own filter",
       {"debug", "error", std::vector{file("a.log", "error")}},
       "",
       textRecords(Level::Error),
       {jsonRecords(Level::Error)}},
      {"a bad filter warns the earlier sinks only",
       {"info", "info", std::vector{file("a.log"), file("b.log", "verbose")}},
       "",
       textWarning("failed to parse loglevel verbose for " + b) + textRecords(Level::Info),
       {jsonWarning("failed to parse loglevel verbose for " + b) + jsonRecords(Level::Info),
        jsonRecords(Level::Info)}},
      {"an empty filter is present and no level",
       {"info", "warning", std::vector{file("a.log", "")}},
       "",
       textWarning("failed to parse loglevel  for " + a) + textRecords(Level::Warning),
       {jsonRecords(Level::Info)}},
      {"the gate comes first",
       {"panic", "trace", std::vector{file("a.log", "trace")}},
       "",
       textRecords(Level::Panic),
       {jsonRecords(Level::Panic)}},
      {"a filter below the gate",
       {"info", "error", std::vector{file("a.log", "trace")}},
       "",
       textRecords(Level::Error),
       {jsonRecords(Level::Info)}},
      // The bad stdout level is shown whatever the gate; the filter warning is gated out.
      {"warnings under a strict gate",
       {"error", "bogus", std::vector{file("a.log", "verbose")}},
       textWarning("failed to parse stdout loglevel bogus, using error level"),
       textRecords(Level::Error),
       {jsonRecords(Level::Error)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "a.log");
    std::filesystem::remove(dir_ / "b.log");
    OutputFile out{dir_ / "out"};
    OutputFile err{dir_ / "err"};
    log::testing::Reset(out.fd(), err.fd());
    initLogger(c.config);
    emitEveryLevel();
    EXPECT_EQ(withoutTimes(err.read()), c.stderrText);
    EXPECT_EQ(withoutTimes(out.read()), c.stdoutText);
    const std::string names[] = {"a.log", "b.log"};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string expected = i < c.fileTexts.size() ? c.fileTexts[i] : "<missing>";
      EXPECT_EQ(withoutTimes(readIfThere(dir_ / names[i])), expected) << names[i];
    }
  }
}

TEST_F(InitLoggerTest, ErrorRecordLinesOnStandardOutputAndInFiles) {
  initLogger({"info", "info", std::vector{file("a.log")}});
  log::ErrorWith("a<b>&c \"quoted\"", "Failed");
  EXPECT_EQ(withoutTimes(out_.read()), R"(time=T level=error msg=Failed error="a<b>&c \"quoted\"")"
                                       "\n");
  EXPECT_EQ(
      withoutTimes(ReadFile(dir_ / "a.log")),
      R"({"error":"a\u003cb\u003e\u0026c \"quoted\"","level":"error","msg":"Failed","time":"T"})"
      "\n");
}

TEST_F(InitLoggerTest, RecordsBeforeTheSetUpAreNotRepeated) {
  log::ErrorWith("no such file", "failed to read configuration from {}", "/etc/x.yml");
  initLogger({"info", "info", std::vector{file("a.log")}});
  log::Info("Started");
  EXPECT_EQ(
      withoutTimes(err_.read()),
      R"(time=T level=error msg="failed to read configuration from /etc/x.yml" error="no such file")"
      "\n");
  EXPECT_EQ(withoutTimes(out_.read()), "time=T level=info msg=Started\n");
  EXPECT_EQ(withoutTimes(ReadFile(dir_ / "a.log")), R"({"level":"info","msg":"Started","time":"T"})"
                                                    "\n");
}

TEST(LogFileSizeLimitTest, Megabytes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::optional<std::int64_t> megabytes;
    std::int64_t bytes;
  } cases[] = {
      {std::nullopt, 5'242'880},
      {0, 104'857'600},
      {1, 1'048'576},
      {-1, -1'048'576},
      {kMax / 1'048'576, kMax / 1'048'576 * 1'048'576},
      {kMax, kMax},
      {kMin, kMin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogFileSizeLimitBytes(c.megabytes), c.bytes);
}

TEST_F(InitLoggerTest, FileRotatesAtItsConfiguredLimit) {
  initLogger({"info", "panic",
              std::vector{file("a.log", std::nullopt, 1), file("never.log", std::nullopt, -1)}});
  const std::string filler(1000, 'x');
  for (int i = 0; i < 1100; ++i)
    log::Info("{}", filler);
  std::size_t backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("a-")) ++backups;
  }
  EXPECT_EQ(backups, 1u);
  EXPECT_LE(std::filesystem::file_size(dir_ / "a.log"), 1'048'576u);
  EXPECT_GT(std::filesystem::file_size(dir_ / "a.log"), 0u);
  // A negative limit rejects every line, so the file never appears.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.log"));
}

}  // namespace
}  // namespace quillon::app

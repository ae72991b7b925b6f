/*
 * Drives the logger with real file descriptors and matches what arrives there against expected
 * text. A record first has to pass the level gate; then it goes to the primary output, unless that
 * was discarded, and to the attached sinks in turn, each with a threshold of its own. The logger
 * is shared by the whole process, so the fixture resets it before and after each of its tests and
 * points it at files in a temporary folder. Tests that end the process run that part in a
 * death-test child and judge its exit status and standard error.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/setup.hpp"
#include "log/sink.hpp"
#include "log/testing.hpp"
#include "support/log_capture.hpp"
#include "support/output_file.hpp"
#include "support/temp_dir.hpp"

namespace quillon::log {
namespace {

using quillon::testing::ReadFile;
using quillon::testing::TempDir;

using quillon::testing::kAllLevels;
using quillon::testing::OutputFile;

// "record-<level>" for every record line in `text`, in order; text or JSON lines.
std::vector<std::string> recordLevels(const std::string& text) {
  // Fits both forms, msg=record-info in text lines and "msg":"record-info" in JSON, as the quotes
  // are optional and either separator will do.
  static const std::regex kRecord{R"(msg"?[=:]"?record-(\w+))"};
  std::vector<std::string> levels;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kRecord);
       it != std::sregex_iterator(); ++it) {
    levels.push_back((*it)[1]);
  }
  return levels;
}

std::vector<std::string> levelsDownTo(Level threshold) {
  std::vector<std::string> names;
  // More severe levels compare lower, so <= keeps the threshold and everything graver: Error gives
  // panic, fatal, error.
  for (Level level : kAllLevels)
    if (level <= threshold) names.emplace_back(LevelName(level));
  return names;
}

// Goes through Emit, since Fatal would end the process with the first such record.
void emitEveryLevel() {
  for (Level level : kAllLevels)
    Emit(level, "record-" + std::string(LevelName(level)), std::nullopt);
}

// The +01:00 belongs to the zone the fixture sets. POSIX counts TZ offsets westward, so UTC-1 lies
// one hour east of UTC.
const std::string kTimeRe = R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00")";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    setenv("TZ", "UTC-1", 1);
    tzset();
    testing::Reset(out_.fd(), err_.fd());
  }
  void TearDown() override {
    // Has to come before the members are destroyed: out_ and err_ would otherwise go while the
    // logger still held their descriptors.
    testing::Reset();
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  TempDir dir_;
  OutputFile out_{dir_ / "stdout"};
  OutputFile err_{dir_ / "stderr"};

 private:
  std::optional<std::string> savedTz_;
};

TEST(LevelTest, ParsesNamesInAnyCaseWithoutTrimming) {
  const std::map<std::string, std::optional<Level>> cases = {
      {"panic", Level::Panic},
      {"FATAL", Level::Fatal},
      {"Error", Level::Error},
      {"warn", Level::Warning},
      {"WARN", Level::Warning},
      {"Warning", Level::Warning},
      {"info", Level::Info},
      {"dEbUg", Level::Debug},
      {"trace", Level::Trace},
      {"", std::nullopt},
      {" info", std::nullopt},
      {"info ", std::nullopt},
      {"verbose", std::nullopt},
      {"warnings", std::nullopt},
      {"inf", std::nullopt},
      {"\xc4\xb0nfo", std::nullopt},  // dotted capital I is not an ASCII I
  };
  for (const auto& [name, level] : cases)
    EXPECT_EQ(ParseLevel(name), level) << name;
}

TEST(LevelTest, PrintedNames) {
  std::vector<std::string> names;
  for (Level level : kAllLevels)
    names.emplace_back(LevelName(level));
  EXPECT_EQ(names, (std::vector<std::string>{"panic", "fatal", "error", "warning", "info", "debug",
                                             "trace"}));
}

TEST_F(LoggerTest, StartupStateWritesInfoAndAboveToStandardError) {
  emitEveryLevel();
  ErrorWith("invalid message size", "Handler reported an error");
  EXPECT_EQ(out_.read(), "");
  const std::string err = err_.read();
  EXPECT_EQ(recordLevels(err), levelsDownTo(Level::Info));
  // Quotes appear only where the value needs them: the message with blanks is quoted, record-panic
  // below is not.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex{
          "\n" + kTimeRe +
          R"( level=error msg="Handler reported an error" error="invalid message size"\n$)"}))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex{"^" + kTimeRe + " level=panic msg=record-panic\n"}))
      << err;
}

TEST_F(LoggerTest, GateThenSinkThresholds) {
  // The stricter of gate and sink wins. With the gate at Info and the sink at Debug, the output
  // gets levels down to Info; with the gate at Debug and the sink at Error, down to Error.
  const struct {
    Level gate;
    Level stdoutThreshold;
    Level fileThreshold;
  } cases[] = {
      {Level::Info, Level::Error, Level::Info},   {Level::Debug, Level::Error, Level::Debug},
      {Level::Info, Level::Debug, Level::Trace},  {Level::Warning, Level::Trace, Level::Error},
      {Level::Panic, Level::Trace, Level::Trace}, {Level::Trace, Level::Panic, Level::Warning},
  };
  for (const auto& c : cases) {
    OutputFile file{dir_ / "file"};
    OutputFile out{dir_ / "out"};
    testing::Reset(out.fd(), err_.fd());
    SetLevel(c.gate);
    DiscardPrimaryOutput();
    AttachSink(MakeStdoutSink(c.stdoutThreshold));
    AttachSink(Sink::ToDescriptor(c.fileThreshold, file.fd(), "file"));
    emitEveryLevel();
    const std::string trace = "gate " + std::string(LevelName(c.gate)) + ", stdout " +
                              std::string(LevelName(c.stdoutThreshold)) + ", file " +
                              std::string(LevelName(c.fileThreshold));
    EXPECT_EQ(recordLevels(out.read()), levelsDownTo(std::min(c.gate, c.stdoutThreshold))) << trace;
    EXPECT_EQ(recordLevels(file.read()), levelsDownTo(std::min(c.gate, c.fileThreshold))) << trace;
  }
  EXPECT_EQ(err_.read(), "");
}

TEST_F(LoggerTest, FailedStandardOutputWriteSkipsLaterSinksForThatRecord) {
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  OutputFile before{dir_ / "before"};
  OutputFile after{dir_ / "after"};
  testing::Reset(readOnly, err_.fd());
  DiscardPrimaryOutput();
  // Sinks run in the order they are attached. When the middle one fails, the record has already
  // reached the first and does not get to the last, and the sink stays in place for later records.
  AttachSink(Sink::ToDescriptor(Level::Trace, before.fd(), "before"));
  AttachSink(MakeStdoutSink(Level::Error));
  AttachSink(Sink::ToDescriptor(Level::Trace, after.fd(), "after"));

  Error("record-one");
  Info("record-two");  // not for standard output, so the later sink gets it
  Error("record-three");
  ::close(readOnly);

  EXPECT_EQ(recordLevels(before.read()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(recordLevels(after.read()), (std::vector<std::string>{"two"}));
  EXPECT_EQ(err_.read(),
            "Failed to fire hook: write /dev/stdout: bad file descriptor\n"
            "Failed to fire hook: write /dev/stdout: bad file descriptor\n");
}

TEST(LoggerDeathTest, FailedWriteToTheRealStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process, so swapping descriptor 1 leaves the test program alone. Status 0
  // shows that a failed write is reported without ending the process.
  EXPECT_EXIT(
      {
        // A descriptor open for reading only: write fails with EBADF, not EPIPE.
        const int readOnly = ::open("/dev/null", O_RDONLY);
        ::dup2(readOnly, STDOUT_FILENO);
        testing::Reset();
        DiscardPrimaryOutput();
        AttachSink(MakeStdoutSink(Level::Error));
        Error("lost");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Failed to fire hook: write /dev/stdout: bad file descriptor\n$");
}

TEST_F(LoggerTest, FatalExitsWithOneWhetherItsRecordIsWrittenOrNot) {
  // The child shares this test's folder, so the parent can read what it wrote.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto sinkPath = dir_ / "sink";
  const std::string record = "level=fatal msg=\"no VARN_RSU_ZKR_TYPE defined\"\n";
  const struct {
    const char* name;
    std::optional<Level> gate;  // nullopt: as Reset leaves it
    std::string output;         // standard output and error, searched
    std::string sink;           // the whole sink file
  } cases[] = {
      {"routes its record", std::nullopt, record + "$", "^" + kTimeRe + " " + record + "$"},
      {"below the gate", Level::Panic, "^$", "^$"},
  };
  // Each child truncates the sink file, so no text is left from the case before. With the gate at
  // Panic the fatal record is dropped, yet the status is still 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          testing::Reset();
          const int fd = ::open(sinkPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          AttachSink(Sink::ToDescriptor(Level::Trace, fd, "sink"));
          if (c.gate) SetLevel(*c.gate);
          Fatal("no {} defined", "VARN_RSU_ZKR_TYPE");
        },
        ::testing::ExitedWithCode(1), c.output);
    EXPECT_TRUE(std::regex_match(ReadFile(sinkPath), std::regex{c.sink})) << ReadFile(sinkPath);
  }
}

TEST(LoggerDeathTest, StopWritesItsTextAndExitsWithTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike a record, the text comes out bare, with no time or level, and the status is 2 where
  // Fatal gives 1.
  EXPECT_EXIT(
      {
        testing::Reset();
        Stop("unable to read configuration file");
      },
      ::testing::ExitedWithCode(2), "^unable to read configuration file\n$");
}

TEST(LoggerDeathTest, ThreadsMayLogWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::Reset();
        DiscardPrimaryOutput();
        const int devNull = ::open("/dev/null", O_WRONLY);
        AttachSink(Sink::ToDescriptor(Level::Trace, devNull, "null"));
        std::latch started{1};
        // Left running on purpose: it logs through static destruction.
        std::thread([&started] {
          // exit must not run before this thread is up, hence the latch. The latch stays valid for
          // the reference held here, because std::exit does not destroy local objects.
          started.count_down();
          for (;;)
            Info("still {}", "here");
        }).detach();
        started.wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, HookSeesOnlyRecordsThatPassTheGate) {
  quillon::testing::LogCapture capture{Level::Warning};
  Info("below the gate");
  // The hook gets the message with its arguments filled in, and the error text as a field of its
  // own.
  ErrorWith("boom", "Handler reported an error {}", 7);
  Warn("w");
  EXPECT_EQ(capture.records(), (std::vector<quillon::testing::CapturedRecord>{
                                   {Level::Error, "Handler reported an error 7", "boom"},
                                   {Level::Warning, "w", std::nullopt}}));
}

// Its formatter counts its calls, which shows whether an argument was formatted at all.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace quillon::log

// A specialisation for fmt cannot stand inside quillon::log, so the namespaces close and reopen
// around it. It must also come before the first call that formats a Counted.
template <>
struct fmt::formatter<quillon::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const quillon::log::Counted&, format_context& ctx) const {
    ++quillon::log::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace quillon::log {
namespace {

TEST_F(LoggerTest, NothingIsFormattedBelowTheGate) {
  Counted::formatted = 0;
  // Debug lies below the gate that Reset leaves at Info, so the count stays 0; the Info call
  // formats once for its single output.
  Debug("value {}", Counted{});
  EXPECT_EQ(Counted::formatted.load(), 0);
  Info("value {}", Counted{});
  EXPECT_EQ(Counted::formatted.load(), 1);
  EXPECT_TRUE(std::regex_search(err_.read(), std::regex{"msg=\"value counted\"\n$"}));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  OutputFile file{dir_ / "file"};
  DiscardPrimaryOutput();
  AttachSink(MakeStdoutSink(Level::Info));
  AttachSink(Sink::ToDescriptor(Level::Info, file.fd(), "file"));
  // Holds the threads until all four are ready, so that their writes overlap.
  std::latch start{kThreads};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&start, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i)
          ErrorWith(std::string(100, 'x'), "thread {} line {}", t, i);
      });
    }
  }
  const std::regex line{kTimeRe + R"re( level=error msg="thread (\d) line (\d+)" error=x{100})re"};
  for (const std::string& text : {out_.read(), file.read()}) {
    // Next line number expected from each thread, starting at 0 as the map creates entries.
    std::map<int, int> next;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto end = text.find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      std::smatch m;
      const std::string one = text.substr(pos, end - pos);
      ASSERT_TRUE(std::regex_match(one, m, line)) << one;
      // Each thread's lines keep their order.
      EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++);
      ++count;
      pos = end + 1;
    }
    EXPECT_EQ(count, std::size_t{kThreads * kLines});
  }
}

// A pseudo-terminal in raw mode, so lines arrive as written.
class Pty {
 public:
  // An early return leaves slave_ at -1, so ok() turns false and the test is skipped. The terminal
  // side can be opened only after grantpt and unlockpt.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[64];
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    // Raw mode stops the terminal from turning a line feed into carriage return and line feed,
    // which the expected patterns would not match.
    if (slave_ >= 0 && ::tcgetattr(slave_, &mode) == 0) {
      ::cfmakeraw(&mode);
      ::tcsetattr(slave_, TCSANOW, &mode);
    }
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int terminal() const { return slave_; }

  // Reads until a line feed arrives, for at most 5 seconds.
  std::string readLine() const {
    std::string text;
    // 50 rounds of 100 ms make the 5 seconds. A line may come in pieces, and after the last round
    // whatever has arrived is returned, even without a line feed.
    for (int round = 0; round < 50 && text.find('\n') == std::string::npos; ++round) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(LoggerTest, TerminalFormOnStandardErrorWhenItIsATerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal here";
  testing::Reset(out_.fd(), pty.terminal());
  ErrorWith("invalid message size", "Handler reported an error");
  const std::string line = pty.readLine();
  // The message has 25 characters and 19 + 2 blanks follow, which puts the error key 46 characters
  // after its start.
  EXPECT_TRUE(std::regex_match(
      line, std::regex{"\x1b\\[31mERRO\x1b\\[0m\\[\\d{4,}\\] Handler reported an error {19}  "
                       "\x1b\\[31merror\x1b\\[0m=\"invalid message size\"\n"}))
      << ::testing::PrintToString(line);
}

TEST_F(LoggerTest, StandardOutputSinkIsNeverColoured) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal here";
  // Standard output is the terminal this time, and still the line has the plain text form with its
  // full time.
  testing::Reset(pty.terminal(), err_.fd());
  DiscardPrimaryOutput();
  AttachSink(MakeStdoutSink(Level::Info));
  Info("Shutting down");
  const std::string line = pty.readLine();
  EXPECT_TRUE(std::regex_match(line, std::regex{kTimeRe + " level=info msg=\"Shutting down\"\n"}))
      << ::testing::PrintToString(line);
}

TEST_F(LoggerTest, FileSinkWritesJsonLines) {
  // The logs folder is not created by the test, so the sink has to make it.
  const auto path = dir_ / "logs" / "app.log";
  DiscardPrimaryOutput();
  RotatingFileOptions options;
  options.filename = path.string();
  AttachSink(Sink::ToFile(Level::Warning, std::move(options)));
  ErrorWith("a<b>&c", "Failed");
  Info("not for the file");
  Warn("form\ffeed");
  const std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_match(
      text, std::regex{R"(\{"error":"a\\u003cb\\u003e\\u0026c","level":"error","msg":"Failed",)"
                       R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00"\}\n)"
                       R"(\{"level":"warning","msg":"form\\u000cfeed",)"
                       R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00"\}\n)"}))
      << text;
  EXPECT_EQ(err_.read(), "");
}

}  // namespace
}  // namespace quillon::log

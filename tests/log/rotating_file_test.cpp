#include "log/rotating_file.hpp"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/testing.hpp"
#include "support/output_file.hpp"
#include "support/temp_dir.hpp"

namespace quillon::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using quillon::testing::ReadFile;
using quillon::testing::WriteFile;

// 2024-03-05T14:07:09.123987654 UTC: the sub-millisecond part must be cut, not rounded.
const Clock::time_point kStart = Clock::time_point{std::chrono::sys_days{2024y / 3 / 5}} + 14h +
                                 7min + 9s + std::chrono::nanoseconds{123'987'654};

std::string makeLine(char fill, std::size_t length) {
  std::string line(length - 1, fill);
  return line + '\n';
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileOptions options(const std::string& name, std::int64_t limit) {
    RotatingFileOptions result;
    result.filename = (dir_.path() / name).string();
    result.maxSizeBytes = limit;
    result.now = [this] { return Clock::time_point{Clock::duration{now_.load()}}; };
    result.afterCleanup = [this] {
      std::lock_guard lock{mutex_};
      ++cleanups_;
      changed_.notify_all();
    };
    return result;
  }

  void advance(Clock::duration step) { now_ += step.count(); }

  // True once at least `count` cleanup passes have run, false after a bound.
  bool waitForCleanups(int count) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, 10s, [&] { return cleanups_ >= count; });
  }
  int cleanups() {
    std::lock_guard lock{mutex_};
    return cleanups_;
  }

  std::vector<std::string> entries(const fs::path& where) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{where}) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> entries() const { return entries(dir_.path()); }

  quillon::testing::TempDir dir_;

 private:
  std::atomic<Clock::rep> now_{kStart.time_since_epoch().count()};
  std::mutex mutex_;
  std::condition_variable changed_;
  int cleanups_ = 0;
};

TEST_F(RotatingFileTest, KeepsTheThreeNewestBackupsUnderUtcNames) {
  RotatingFile file{options("app.log", 10)};
  // Six lines of six bytes: every line after the first moves the file aside.
  for (int i = 0; i < 6; ++i) {
    file.Write(makeLine(static_cast<char>('a' + i), 6));
    // One request per line (the first open, then each rotation); waiting for it
    // keeps any request from being dropped.
    ASSERT_TRUE(waitForCleanups(i + 1));
    advance(1s);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"app-2024-03-05T14-07-12.123.log",
                                                 "app-2024-03-05T14-07-13.123.log",
                                                 "app-2024-03-05T14-07-14.123.log", "app.log"}));
  // Each backup holds the line written before the one that moved it aside.
  EXPECT_EQ(ReadFile(dir_ / "app-2024-03-05T14-07-12.123.log"), makeLine('c', 6));
  EXPECT_EQ(ReadFile(dir_ / "app-2024-03-05T14-07-14.123.log"), makeLine('e', 6));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), makeLine('f', 6));
}

TEST_F(RotatingFileTest, BackupNameFollowsTheBaseNameAndItsLastExtension) {
  struct Case {
    std::string name;
    std::string backup;
  };
  const Case cases[] = {
      {"app.log", "app-2024-03-05T14-07-09.123.log"},
      {"app", "app-2024-03-05T14-07-09.123"},
      {"my.app.json", "my.app-2024-03-05T14-07-09.123.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / ("case-" + c.name);
    fs::create_directory(folder);
    RotatingFile file{options("case-" + c.name + "/" + c.name, 8)};
    file.Write(makeLine('x', 5));
    file.Write(makeLine('y', 5));
    EXPECT_THAT(entries(folder), ::testing::UnorderedElementsAre(c.backup, c.name));
    EXPECT_EQ(ReadFile(folder / c.backup), makeLine('x', 5));
  }
}

TEST_F(RotatingFileTest, CleanupCountsCompressedTwinsOnceAndIgnoresOtherNames) {
  const std::vector<std::string> kept = {
      "app-2024-03-05T14-07-05.000.log",   "app-2024-03-05T14-07-05.000.log.gz",
      "app-2024-03-05T14-07-04.000.log",   "app-2024-03-05T14-07-03.000.log.gz",
      "app-2024-02-30T00-00-00.000.log",  // no such day
      "app-2024-03-05T14-07-0.000.log",   // a digit short
      "app-2024-03-05T24-00-00.000.log",  // no such hour
      "app-2024-03-05T14-07-01.000.txt",   "app-2024-03-05T14-07-01.000.log.bak",
      "other-2024-03-05T14-07-01.000.log", "app-garbage.log",
  };
  const std::vector<std::string> removed = {"app-2024-03-05T14-07-02.000.log",
                                            "app-2024-03-05T14-07-01.000.log.gz"};
  for (const auto& name : kept)
    WriteFile(dir_ / name, "old\n");
  for (const auto& name : removed)
    WriteFile(dir_ / name, "old\n");
  fs::create_directory(dir_ / "app-2024-03-05T14-07-06.000.log");  // a folder is no backup

  RotatingFile file{options("app.log", 1000)};
  file.Write("first\n");
  ASSERT_TRUE(waitForCleanups(1));

  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  for (const auto& name : removed)
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / "app-2024-03-05T14-07-06.000.log"));
}

TEST_F(RotatingFileTest, AgedBackupGoesAtTheNextCleanupRequestNotBefore) {
  // Names carry the time of their rotation: one a day and a minute old, one a
  // minute short of a day old.
  const std::string aged = "app-2024-03-04T14-06-09.123.log";
  const std::string young = "app-2024-03-04T14-08-09.123.log";
  WriteFile(dir_ / aged, "old\n");
  WriteFile(dir_ / young, "old\n");

  RotatingFile file{options("app.log", 10)};
  file.Write(makeLine('a', 4));  // the first line after a start asks for a cleanup
  ASSERT_TRUE(waitForCleanups(1));
  EXPECT_FALSE(fs::exists(dir_ / aged));
  EXPECT_TRUE(fs::exists(dir_ / young));

  // Now a day has passed for it too, but lines that fit ask for no cleanup.
  advance(2min);
  file.Write(makeLine('b', 4));
  EXPECT_EQ(cleanups(), 1);
  EXPECT_TRUE(fs::exists(dir_ / young));

  file.Write(makeLine('c', 4));  // rotates, which asks for one
  ASSERT_TRUE(waitForCleanups(2));
  EXPECT_FALSE(fs::exists(dir_ / young));
  EXPECT_EQ(entries(), (std::vector<std::string>{"app-2024-03-05T14-09-09.123.log", "app.log"}));
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedUnlessTheFirstLineWouldReachTheLimit) {
  struct Case {
    std::size_t lineLength;
    bool rotated;
  };
  // The file already holds 10 bytes; the limit is 20.
  const Case cases[] = {{9, false}, {10, true}, {11, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lineLength);
    const fs::path folder = dir_ / ("len" + std::to_string(c.lineLength));
    fs::create_directory(folder);
    const std::string existing = makeLine('o', 10);
    WriteFile(folder / "app.log", existing);
    const std::string line = makeLine('n', c.lineLength);
    {
      RotatingFile file{options((folder.filename() / "app.log").string(), 20)};
      file.Write(line);
    }
    if (c.rotated) {
      EXPECT_EQ(entries(folder),
                (std::vector<std::string>{"app-2024-03-05T14-07-09.123.log", "app.log"}));
      EXPECT_EQ(ReadFile(folder / "app-2024-03-05T14-07-09.123.log"), existing);
      EXPECT_EQ(ReadFile(folder / "app.log"), line);
    } else {
      EXPECT_EQ(entries(folder), std::vector<std::string>{"app.log"});
      EXPECT_EQ(ReadFile(folder / "app.log"), existing + line);
    }
  }
}

TEST_F(RotatingFileTest, FileMayReachTheLimitButNeverPassIt) {
  WriteFile(dir_ / "app.log", makeLine('o', 10));
  RotatingFile file{options("app.log", 20)};
  file.Write(makeLine('a', 5));  // appended: the count starts at the file's 10 bytes
  file.Write(makeLine('b', 5));  // exactly 20
  EXPECT_EQ(entries(), std::vector<std::string>{"app.log"});
  file.Write("\n");  // 21 would pass it
  EXPECT_EQ(ReadFile(dir_ / "app-2024-03-05T14-07-09.123.log"),
            makeLine('o', 10) + makeLine('a', 5) + makeLine('b', 5));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "\n");
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsNeverWrittenAndCreatesNothing) {
  struct Case {
    std::int64_t limit;
    std::size_t lineLength;
    bool written;
  };
  const Case cases[] = {{10, 11, false}, {10, 10, true}, {-1, 1, false}, {-1, 0, false}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(index);
    const std::string folder = "case" + std::to_string(index++);
    const std::string line = c.lineLength == 0 ? "" : makeLine('x', c.lineLength);
    {
      RotatingFile file{options(folder + "/sub/app.log", c.limit)};
      file.Write(line);
    }
    EXPECT_EQ(fs::exists(dir_ / folder), c.written);
    if (c.written) {
      EXPECT_EQ(ReadFile(dir_ / folder / "sub/app.log"), line);
    }
  }

  // Once open, a line over the limit leaves the file as it is.
  RotatingFile file{options("app.log", 10)};
  file.Write(makeLine('a', 4));
  file.Write(makeLine('b', 11));
  EXPECT_EQ(entries(), (std::vector<std::string>{"app.log", "case1"}));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), makeLine('a', 4));

  // A writer that never gets a line leaves no trace.
  { RotatingFile unused{options("never/app.log", 10)}; }
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(RotatingFileTest, MissingDirectoriesAreMadeWithOwnerOnlyWriteAndSearch) {
  RotatingFile file{options("a/b/app.log", 100)};
  file.Write("line\n");
  const mode_t mask = currentUmask();
  for (const char* folder : {"a", "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0744u & ~mask) << folder;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a/b/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
}

TEST_F(RotatingFileTest, NewFileKeepsTheModeOwnerAndGroupOfTheOneMovedAside) {
  // 0664 and 0660 would lose their group write bit to the usual umask.
  const mode_t modes[] = {0600, 0664, 0660};
  const bool root = ::geteuid() == 0;
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    const std::string folder = "mode" + std::to_string(mode);
    RotatingFile file{options(folder + "/app.log", 8)};
    file.Write(makeLine('a', 5));
    const fs::path live = dir_ / folder / "app.log";
    ASSERT_EQ(::chmod(live.c_str(), mode), 0);
    // Only root can hand a file to somebody else.
    const uid_t uid = root ? 65534 : ::geteuid();
    const gid_t gid = root ? 65534 : ::getegid();
    ASSERT_EQ(::chown(live.c_str(), uid, gid), 0);

    file.Write(makeLine('b', 5));
    ASSERT_TRUE(fs::exists(dir_ / folder / "app-2024-03-05T14-07-09.123.log"));
    struct stat st {};
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(ReadFile(live), makeLine('b', 5));
  }
}

TEST_F(RotatingFileTest, FailedLineIsLostAndTheNextLineTriesAgain) {
  // A plain file where the log's folder should be: the look-up fails.
  WriteFile(dir_ / "blocked", "");
  RotatingFile file{options("blocked/app.log", 100)};
  file.Write("lost\n");
  fs::remove(dir_ / "blocked");
  file.Write("kept\n");
  EXPECT_EQ(ReadFile(dir_ / "blocked/app.log"), "kept\n");
}

// The logger's standard error goes to a file for one test.
class StandardErrorFile {
 public:
  explicit StandardErrorFile(const fs::path& path) : file_(path) { testing::Reset(1, file_.fd()); }
  ~StandardErrorFile() { testing::Reset(); }
  std::string read() const { return file_.read(); }

 private:
  quillon::testing::OutputFile file_;
};

// Lets this process's writes to regular files stop at `bytes`, as a full
// file system would stop them, for one scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);  // else the write ends the process
    set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  void set(rlim_t bytes) {
    const rlimit limit{bytes, old_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(RotatingFileTest, ALineThatDoesNotFitWholeIsCutBackOutAndSaidOnceOnStandardError) {
  const StandardErrorFile err{dir_ / "stderr"};
  const std::string path = (dir_ / "app.log").string();
  RotatingFile file{options("app.log", 1000)};
  {
    FileSizeLimit full{100};
    file.Write(makeLine('a', 40));
    file.Write(makeLine('b', 40));
    file.Write(makeLine('c', 40));  // only 20 bytes would fit
    file.Write(makeLine('d', 40));
    full.lift();
    file.Write(makeLine('e', 40));
    file.Write(makeLine('f', 40));
  }
  EXPECT_EQ(ReadFile(path),
            makeLine('a', 40) + makeLine('b', 40) + makeLine('e', 40) + makeLine('f', 40));
  EXPECT_EQ(err.read(), "log file " + path + ": lines dropped: file too large\n" + "log file " +
                            path + ": writing again\n");
}

// A rotation tool copies the file and cuts it to nothing (copytruncate) while
// the writer keeps it open.
TEST_F(RotatingFileTest, FileCutFromOutsideTakesTheNextLineAtItsNewEndAndRotatesOnItsRealSize) {
  struct Case {
    std::string name;
    std::chrono::milliseconds checkInterval;
    off_t cutTo;
  };
  // Checked before every line, or never between the cut and the rotation test;
  // cut to nothing, or to a few bytes.
  const Case cases[] = {{"checked", 0ms, 0}, {"unchecked", 1h, 0}, {"partly", 1h, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(dir_ / c.name);
    auto opts = options(c.name + "/app.log", 20);
    opts.reopenCheckInterval = c.checkInterval;
    RotatingFile file{std::move(opts)};
    const fs::path live = dir_ / c.name / "app.log";
    file.Write(makeLine('a', 15));
    ASSERT_EQ(::truncate(live.c_str(), c.cutTo), 0);
    const std::string kept = makeLine('a', 15).substr(0, static_cast<std::size_t>(c.cutTo));

    file.Write(makeLine('b', 10));  // 15 + 10 by the old count, but the file holds 10 at most
    EXPECT_EQ(ReadFile(live), kept + makeLine('b', 10));
    EXPECT_EQ(entries(dir_ / c.name), std::vector<std::string>{"app.log"});

    // The count goes on from the real size: the line that passes 20 rotates.
    const std::string fill = makeLine('c', static_cast<std::size_t>(10 - c.cutTo));
    file.Write(fill);
    EXPECT_EQ(entries(dir_ / c.name), std::vector<std::string>{"app.log"});
    file.Write("\n");
    EXPECT_EQ(ReadFile(dir_ / c.name / "app-2024-03-05T14-07-09.123.log"),
              kept + makeLine('b', 10) + fill);
    EXPECT_EQ(ReadFile(live), "\n");
  }
}

// A rotation tool moves the file away and creates an empty one in its place
// (create, without telling the writer).
TEST_F(RotatingFileTest, FileMovedFromOutsideHandsOverToItsSuccessorInsteadOfRotating) {
  auto opts = options("app.log", 20);
  opts.reopenCheckInterval = 1h;
  RotatingFile file{std::move(opts)};
  file.Write(makeLine('a', 7));
  file.Write(makeLine('a', 8));  // the path was looked at: not again for an hour
  fs::rename(dir_ / "app.log", dir_ / "app.log.1");
  WriteFile(dir_ / "app.log", "");
  file.Write(makeLine('x', 4));   // still fits: the moved file takes it until the next check
  file.Write(makeLine('b', 10));  // would pass the limit: the new file takes it, nothing rotates
  file.Write(makeLine('c', 10));
  EXPECT_EQ(entries(), (std::vector<std::string>{"app.log", "app.log.1"}));
  EXPECT_EQ(ReadFile(dir_ / "app.log.1"), makeLine('a', 7) + makeLine('a', 8) + makeLine('x', 4));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), makeLine('b', 10) + makeLine('c', 10));
}

TEST_F(RotatingFileTest, ALineCutBackOutAfterAnOutsideCutLeavesNoZeros) {
  const StandardErrorFile err{dir_ / "stderr"};
  auto opts = options("app.log", 1000);
  opts.reopenCheckInterval = 1h;
  RotatingFile file{std::move(opts)};
  const fs::path live = dir_ / "app.log";
  file.Write(makeLine('a', 80));
  ASSERT_EQ(::truncate(live.c_str(), 0), 0);
  {
    FileSizeLimit full{100};
    file.Write(makeLine('b', 120));  // 100 bytes go out, then the rest is refused
  }
  EXPECT_EQ(ReadFile(live), "");
  file.Write(makeLine('c', 40));
  EXPECT_EQ(ReadFile(live), makeLine('c', 40));
}

TEST_F(RotatingFileTest, RemovedOrReplacedFileIsOpenedAgainByItsPath) {
  auto opts = options("app.log", 1000);
  opts.reopenCheckInterval = 0ms;
  RotatingFile file{std::move(opts)};
  file.Write("one\n");
  fs::remove(dir_ / "app.log");
  file.Write("two\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "two\n");
  // Replaced by another file under the same name: the new one takes the lines.
  fs::rename(dir_ / "app.log", dir_ / "old.log");
  WriteFile(dir_ / "app.log", "theirs\n");
  file.Write("three\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "theirs\nthree\n");
  EXPECT_EQ(ReadFile(dir_ / "old.log"), "two\n");
}

TEST_F(RotatingFileTest, EmptyNameWritesToTheTempFolderUnderTheProgramName) {
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>{saved} : std::nullopt;
  const std::string name = std::string{program_invocation_short_name} + "-quillon.log";

  ASSERT_EQ(::setenv("TMPDIR", dir_.path().c_str(), 1), 0);
  {
    RotatingFileOptions opts = options("", 100);
    opts.filename.clear();
    RotatingFile file{opts};
    file.Write("line\n");
  }
  EXPECT_EQ(ReadFile(dir_ / name), "line\n");

  // Unset or empty: /tmp. Leave alone a file of that name that is not ours.
  const fs::path fallback = fs::path{"/tmp"} / name;
  if (!fs::exists(fallback)) {
    ASSERT_EQ(::setenv("TMPDIR", "", 1), 0);
    {
      RotatingFileOptions opts = options("", 100);
      opts.filename.clear();
      RotatingFile file{opts};
      file.Write("line\n");
    }
    EXPECT_EQ(ReadFile(fallback), "line\n");
    fs::remove(fallback);
  }

  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(RotatingFileTest, ConcurrentWritersNeverSplitOrLoseALine) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 250;
  // About 2.5 limits of text in all, so at most three backups and none removed.
  // The clock stands still: every rotation has the same time, and no backup may
  // overwrite another.
  constexpr std::int64_t kLimit = 32 * 1024;
  auto lineOf = [](int thread, int i) {
    // Lengths vary so lines meet the limit at different offsets.
    return "t" + std::to_string(thread) + " n" + std::to_string(i) + " " +
           std::string(static_cast<std::size_t>(10 + (i * 7 + thread) % 50),
                       static_cast<char>('a' + thread)) +
           "\n";
  };
  std::multiset<std::string> expected;
  std::size_t totalBytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      expected.insert(lineOf(t, i));
      totalBytes += lineOf(t, i).size();
    }
  }
  ASSERT_LT(totalBytes, 3u * kLimit);

  {
    RotatingFile file{options("app.log", kLimit)};
    std::latch start{kThreads};
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLinesEach; ++i)
          file.Write(lineOf(t, i));
      });
    }
  }

  std::multiset<std::string> found;
  for (const auto& name : entries()) {
    const std::string content = ReadFile(dir_ / name);
    EXPECT_LE(content.size(), static_cast<std::size_t>(kLimit)) << name;
    ASSERT_TRUE(content.empty() || content.back() == '\n') << name;
    std::istringstream in{content};
    for (std::string line; std::getline(in, line);)
      found.insert(line + "\n");
  }
  EXPECT_GE(entries().size(), 3u);  // the test did rotate
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_TRUE(found == expected);
}

}  // namespace
}  // namespace quillon::log

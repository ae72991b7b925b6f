/*
 * Checks the metric registry from the formatting of one line up to the background writer, by
 * comparing whole lines and whole files with exact expected text. The early tests send single
 * lines through a pipe, then cover names, paths and configuration on registries of their own. The
 * Spool fixture gives each later test a fresh temporary directory and a registry pointing at it; a
 * test updates variables, calls serialize with a fixed instant and reads the files back. Those
 * tests also set up blocked paths, permissions and symlinks to pin down the write order and what a
 * failed pass leaves behind. The last ones run the writer thread, which has to be stopped before
 * its files or log records are judged.
 */
#include "chainmonitoring/chainmonitoring.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chainmonitoring/string.hpp"
#include "chainmonitoring/timestamp.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace quillon::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::testing::LogCapture;
using quillon::testing::ReadFile;
using quillon::testing::TempDir;
using quillon::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A fixed instant keeps the expected files exact: it is the 1700000000 that ends kTimestampLine.
// Only the writer tests take the time from the real clock.
const std::chrono::system_clock::time_point kInstant{std::chrono::seconds{1700000000}};
const std::string kHeader = "<<<qd_generic_metrics>>>\n";
const std::string kTimestampLine =
    "YB       multi,timestamp           Current_DateTime,DateTime                     1700000000\n";
const std::string kStats = "<<<stats>>>\nFORMAT=MLF1\n";

// Keeps the newline on each line, so "a\nb" gives "a\n" and "b", and a missing final newline makes
// a comparison fail. Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line shows up as such
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// What writeLine puts into a file, read back through a pipe.
std::string writtenLine(const chainMonitoring& registry, const Variable& variable) {
  int fds[2];
  // The checks in this helper are EXPECT, because the fatal ASSERT macros work only in functions
  // returning void.
  EXPECT_EQ(::pipe(fds), 0);
  // The line is written in full before anything reads the pipe, so it has to fit into the pipe's
  // buffer; a longer one would block here for good.
  EXPECT_TRUE(registry.writeLine(fds[1], variable));
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // The loop ends when read returns 0, which happens only because the write end has been closed
  // above. With that descriptor still open, the last read would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  return text;
}

// A line is the application name padded to 8 characters, the kind padded to 25, the item padded to
// 45 and the value, with one space between columns. The value therefore starts at offset 9 + 26 +
// 46 = 81. Text too long for its column is never cut; it pushes the rest of the line to the right.
// For times before 1970, cutting goes downwards: -1500 ms is written as -2, not -1. An empty value
// still leaves the padding and the separating space in front of the newline.
TEST(MetricsLine, ColumnsAndValues) {
  struct Case {
    std::string applicationName;
    std::function<std::unique_ptr<Variable>()> make;
    std::string line;
  };
  const std::string fifty(50, 'A');
  const Case cases[] = {
      {"YB", [] { return NewTimeStamp("Current_DateTime", "DateTime", kInstant); }, kTimestampLine},
      // Seconds are cut, never rounded.
      {"YB", [] { return NewTimeStamp("Current_DateTime", "DateTime", kInstant + 999ms); },
       kTimestampLine},
      {"YB",
       [] { return NewTimeStamp("Before", "", std::chrono::system_clock::time_point{-1500ms}); },
       "YB       multi,timestamp           Before                                        -2\n"},
      {"YB", [] { return NewString("ETH_CCTV_SystemLifeSign", "", "17"); },
       "YB       multi,string              ETH_CCTV_SystemLifeSign                       17\n"},
      {"YB", [] { return NewString("ETH_CCTV_SystemLifeSign", "", "42"); },
       "YB       multi,string              ETH_CCTV_SystemLifeSign                       42\n"},
      {"YB", [] { return NewString("ETH_CCTV_IGenSystemMod_Normal", "", "true"); },
       "YB       multi,string              ETH_CCTV_IGenSystemMod_Normal                 true\n"},
      {"YB", [] { return NewString("ETH_CCTV_DIAG_CAM_mBvk1_FCam_Obstruction", "", "false"); },
       "YB       multi,string              ETH_CCTV_DIAG_CAM_mBvk1_FCam_Obstruction      false\n"},
      {"YB", [] { return NewString("ETH_CCTV_DVRSysSwV", "", "2.5.0.17"); },
       "YB       multi,string              ETH_CCTV_DVRSysSwV                            "
       "2.5.0.17\n"},
      {"YB", [] { return NewString("ETH_CCTV_DVRIHwV", "", "3.1"); },
       "YB       multi,string              ETH_CCTV_DVRIHwV                              3.1\n"},
      // Too long for its column: written whole, the value one space behind.
      {"YB", [&] { return NewString(fifty, "", "7"); },
       "YB       multi,string              " + fifty + " 7\n"},
      {"LONGAPPNAME", [] { return NewString("Prop", "Sub", "v"); },
       "LONGAPPNAME multi,string              Prop,Sub                                      v\n"},
      {"YB", [] { return NewString("Prop", "", ""); },
       "YB       multi,string              Prop                                          \n"},
      // Widths count characters, not bytes: Zürich and Prüfen are 6 characters
      // in 7 bytes, 車両,監視 is 5 in 13.
      {"Zürich", [] { return NewString("Prüfen", "", "1"); },
       "Zürich   multi,string              Prüfen                                        1\n"},
      {"YB", [] { return NewString("車両", "監視", "1"); },
       "YB       multi,string              車両,監視                                         1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    chainMonitoring registry;
    registry.SetApplicationName(c.applicationName);
    // The expected line is also the trace text, so a failure shows which row it belongs to.
    EXPECT_EQ(writtenLine(registry, *c.make()), c.line);
  }
}

TEST(MetricsLine, LengthsAndValueColumn) {
  chainMonitoring registry;
  registry.SetApplicationName("YB");
  // 81 characters before the value, 10 digits and the newline make 92. The string line below has a
  // two-digit value: 81 + 2 + 1 = 84.
  EXPECT_EQ(writtenLine(registry, *NewTimeStamp("Current_DateTime", "DateTime", kInstant)).size(),
            92u);
  EXPECT_EQ(writtenLine(registry, *NewString("ETH_CCTV_SystemLifeSign", "", "17")).size(), 84u);
  // A 50-character item puts the value at character 87.
  EXPECT_EQ(writtenLine(registry, *NewString(std::string(50, 'x'), "", "V")).find('V'), 86u);
}

TEST(MetricsLine, FailedWriteIsAnError) {
  // On Linux, /dev/full opens normally but refuses every write with "no space left", which reaches
  // the write error without filling a disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  chainMonitoring registry;
  // The result is kept in a variable so that the descriptor is closed before the fatal check below
  // can leave the test.
  const auto written = registry.writeLine(full, *NewString("Prop", "", "1"));
  ::close(full);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "failed to write line to spoolfile");
}

TEST(VariableName, CommaStandsEvenForAnEmptySubItem) {
  // The name and the written item differ: GetName gives "Prop,", while the line in the file shows
  // "Prop" without the comma. Log messages about new variables use the form with the comma.
  EXPECT_EQ(NewString("Prop", "", "1")->GetName(), "Prop,");
  EXPECT_EQ(NewString("Prop", "Sub", "1")->GetName(), "Prop,Sub");
  EXPECT_EQ(NewTimeStamp("Prop", "", kInstant)->GetName(), "Prop,");
  EXPECT_EQ(NewTimeStamp("Current_DateTime", "DateTime", kInstant)->GetName(),
            "Current_DateTime,DateTime");
}

TEST(Registry, DefaultsAndInstance) {
  chainMonitoring registry;
  EXPECT_EQ(registry.GetSpoolFile(), "/var/lib/check_mk_agent/spool/default.txt");
  EXPECT_EQ(registry.GetStatsSpoolFile(), "/var/lib/check_mk_agent/spool/default_stats.txt");
  registry.SetServiceName("quillon");
  EXPECT_EQ(registry.GetSpoolFile(), "/var/lib/check_mk_agent/spool/quillon.txt");
  EXPECT_EQ(registry.GetStatsSpoolFile(), "/var/lib/check_mk_agent/spool/quillon_stats.txt");
  // The first 9 characters are the 8-wide application column and its separating space, so this
  // reads the default application name, ZKR.
  EXPECT_EQ(writtenLine(registry, *NewString("P", "", "1")).substr(0, 9), "ZKR      ");

  // Registries can also be constructed directly, as the other tests do, so that state in the
  // shared instance does not leak from one test to the next.
  EXPECT_EQ(&chainMonitoring::GetInstance(), &chainMonitoring::GetInstance());
}

TEST(Registry, InstanceIsCreatedOnceWhoeverAsksFirst) {
  // The latch holds all four threads until the last has arrived, so that their calls to
  // GetInstance overlap as far as possible.
  std::latch start{4};
  std::vector<chainMonitoring*> seen(4);
  {
    // The jthreads join at the end of this block. Only then are all the slots filled and may be
    // read without a lock.
    std::vector<std::jthread> threads;
    // Each thread writes its own element, and the vector has its full size from the start, so no
    // element moves while the threads run.
    for (auto& slot : seen) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        slot = &chainMonitoring::GetInstance();
      });
    }
  }
  for (auto* instance : seen)
    EXPECT_EQ(instance, &chainMonitoring::GetInstance());
}

TEST(Registry, SpoolPathsAreJoinedAndCleanedOnTheTextAlone) {
  TempDir dir;
  // SetSpoolDirectory refuses a path that does not exist, so each directory spelled out in the
  // table has to be reachable on disk, even where the expected result no longer mentions it.
  fs::create_directories(dir / "a/b");
  fs::create_symlink(dir / "a/b", dir / "link");
  const std::string root = dir.path().string();
  struct Case {
    std::string directory;
    std::string metrics;
  };
  const Case cases[] = {
      {root, root + "/quillon.txt"},
      {root + "/", root + "/quillon.txt"},
      {root + "//", root + "/quillon.txt"},
      {root + "/./", root + "/quillon.txt"},
      {root + "/a/..", root + "/quillon.txt"},
      {root + "/a//b/../../a/b/", root + "/a/b/quillon.txt"},
      // The file system would resolve this to <root>/a; the text says <root>.
      {root + "/link/..", root + "/quillon.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    chainMonitoring registry;
    registry.SetServiceName("quillon");
    ASSERT_TRUE(registry.SetSpoolDirectory(c.directory));
    EXPECT_EQ(registry.SpoolDirectory(), c.directory);  // stored as given
    EXPECT_EQ(registry.GetSpoolFile(), c.metrics);
    // Cutting 4 characters drops ".txt": "quillon.txt" becomes "quillon" and then
    // "quillon_stats.txt".
    EXPECT_EQ(registry.GetStatsSpoolFile(),
              c.metrics.substr(0, c.metrics.size() - 4) + "_stats.txt");
  }
}

TEST(Registry, SetSpoolDirectoryRefusesOnlyWhatDoesNotExist) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  chainMonitoring registry;

  const auto missing = registry.SetSpoolDirectory((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spool directory doesn't exist");
  // A refused directory leaves the earlier setting in place, here the default.
  EXPECT_EQ(registry.SpoolDirectory(), "/var/lib/check_mk_agent/spool");

  // Both paths are accepted although neither can hold spool files. The second leads through a
  // regular file, so looking it up fails with "not a directory" rather than "no such file", and
  // only the latter counts as missing. The error then shows up when a pass tries to write.
  for (const auto& path : {dir / "plain", dir / "plain/below"}) {
    EXPECT_TRUE(registry.SetSpoolDirectory(path.string()));
    EXPECT_EQ(registry.SpoolDirectory(), path.string());
  }
}

// An empty directory keeps the default without a word, and an interval of 0 silently means 5
// seconds. A missing directory and a negative interval each fall back too, but with one warning. A
// huge interval is capped without a warning.
TEST(Registry, ApplyConfig) {
  TempDir dir;
  const std::string existing = dir.path().string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    ChainMonitoringConfig config;
    std::string directory;
    std::chrono::seconds interval;
    std::vector<quillon::testing::CapturedRecord> records;
  };
  const Case cases[] = {
      {{"", 0}, "/var/lib/check_mk_agent/spool", 5s, {}},
      {{existing, 30}, existing, 30s, {}},
      {{missing, 1},
       "/var/lib/check_mk_agent/spool",
       1s,
       {{log::Level::Warning,
         "chainmonitoring spool directory " + missing +
             " doesn't exist, using /var/lib/check_mk_agent/spool",
         std::nullopt}}},
      {{"", -3},
       "/var/lib/check_mk_agent/spool",
       5s,
       {{log::Level::Warning, "chainmonitoring interval_in_sec -3 is negative, using 5 seconds",
         std::nullopt}}},
      // Far beyond any deadline the clock can hold: capped at a century.
      {{"", std::numeric_limits<std::int64_t>::max()},
       "/var/lib/check_mk_agent/spool",
       std::chrono::hours(24 * 365 * 100),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.SpoolDirectory + " " + std::to_string(c.config.Interval));
    LogCapture capture;
    // A new registry for each row, since a directory accepted in one row would otherwise still be
    // set in the next.
    chainMonitoring registry;
    EXPECT_EQ(ApplyConfig(registry, c.config), c.interval);
    EXPECT_EQ(registry.SpoolDirectory(), c.directory);
    // Compares the complete list of records, so an additional log message fails a row just as a
    // missing one does.
    EXPECT_EQ(capture.records(), c.records);
  }
}

// A registry set up as the service sets it up, writing into a temp folder.
class Spool : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty directory
  // and no variables. The check is EXPECT because ASSERT cannot be used in a constructor.
  Spool() {
    EXPECT_TRUE(registry.SetSpoolDirectory(dir.path().string()));
    registry.SetServiceName("quillon");
    registry.SetApplicationName("YB");
  }

  std::string metrics() const { return ReadFile(dir / "quillon.txt"); }
  std::string stats() const { return ReadFile(dir / "quillon_stats.txt"); }
  // Lists hidden files as well, so a temporary file left behind by a pass shows up in the result.
  // A directory iterator has no fixed order, hence the sort; in byte order "quillon.txt" comes
  // before "quillon_stats.txt".
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Builds the expected line for a string variable under the fixture's application name. The item
  // is given as it is written, so "Item,Sub" with a sub-item but "Item" without one.
  static std::string line(const std::string& item, const std::string& value) {
    return fmt::format("YB       multi,string              {:<45} {}\n", item, value);
  }

  // Members are destroyed in reverse order, so the directory outlives the registry that writes
  // into it.
  TempDir dir;
  chainMonitoring registry;
};

TEST_F(Spool, EmptyRegistryWritesHeadersAndTimestamp) {
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_EQ(metrics(), kHeader + kTimestampLine);
  EXPECT_EQ(stats(), kStats);
  EXPECT_THAT(entries(), ElementsAre("quillon.txt", "quillon_stats.txt"));
}

// A variable's place in the file is decided when it is first added; later updates change the value
// where it stands. New variables go to the end.
TEST_F(Spool, VariablesKeepTheirPlaceAndTakeNewValues) {
  LogCapture capture;
  registry.UpdateStringVariable("ETH_CCTV_SystemLifeSign", "", "17");
  registry.AddVariable(NewTimeStamp("Seen", "Last", kInstant));
  registry.UpdateStringVariable("ETH_CCTV_IGenSystemMod_Normal", "", "false");
  registry.UpdateStringVariable("Item", "Sub", "a");
  ASSERT_TRUE(registry.serialize(kInstant));
  const auto timestampOfSeen =
      "YB       multi,timestamp           Seen,Last                                     "
      "1700000000\n";
  EXPECT_EQ(metrics(), kHeader + kTimestampLine + line("ETH_CCTV_SystemLifeSign", "17") +
                           timestampOfSeen + line("ETH_CCTV_IGenSystemMod_Normal", "false") +
                           line("Item,Sub", "a"));

  registry.UpdateStringVariable("ETH_CCTV_IGenSystemMod_Normal", "", "true");
  registry.UpdateStringVariable("ETH_CCTV_SystemLifeSign", "", "42");
  // No String under this name: the timestamp stays as it is, and no line is added.
  registry.UpdateStringVariable("Seen", "Last", "text");
  // The empty sub-item is part of the name: "Item," is not "Item,Sub".
  registry.UpdateStringVariable("Item", "", "b");
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_EQ(metrics(), kHeader + kTimestampLine + line("ETH_CCTV_SystemLifeSign", "42") +
                           timestampOfSeen + line("ETH_CCTV_IGenSystemMod_Normal", "true") +
                           line("Item,Sub", "a") + line("Item", "b"));
  EXPECT_EQ(registry.LookupString("ETH_CCTV_SystemLifeSign", ""), "42");
  EXPECT_EQ(registry.LookupString("Item", "Sub"), "a");
  // LookupString finds string variables only: a timestamp under the same name counts as not found.
  EXPECT_EQ(registry.LookupString("Seen", "Last"), std::nullopt);
  EXPECT_EQ(registry.LookupString("ETH_CCTV_SystemLifeSign", "x"), std::nullopt);

  // These are all the records captured, so the second round of updates logs only the one new name,
  // and neither AddVariable nor a successful pass logs anything.
  std::vector<std::string> added;
  for (const auto& r : capture.records())
    added.push_back(r.message);
  EXPECT_THAT(added,
              ElementsAre("Adding name chain monitoring string var for ETH_CCTV_SystemLifeSign,",
                          "Adding name chain monitoring string var for "
                          "ETH_CCTV_IGenSystemMod_Normal,",
                          "Adding name chain monitoring string var for Item,Sub",
                          "Adding name chain monitoring string var for Item,"));
}

// Updates in one step leave the files as the same updates one by one would,
// report after report: order of new names, values, variables of another kind alone.
TEST_F(Spool, StringUpdatesInOneStepWriteWhatUpdatesOneByOneWrite) {
  // The second registry receives the same updates one at a time and writes into a subdirectory, so
  // that the two metrics files can be compared after every report.
  chainMonitoring byName;
  const auto sub = dir / "by-name";
  fs::create_directories(sub);
  ASSERT_TRUE(byName.SetSpoolDirectory(sub.string()));
  byName.SetServiceName("quillon");
  byName.SetApplicationName("YB");
  // "Early" exists before the first report and must keep its place. "Stamp" is a timestamp, so the
  // string updates sent to it in each report must change nothing.
  for (auto* r : {&registry, &byName}) {
    r->UpdateStringVariable("Early", "", "0");
    r->AddVariable(NewTimeStamp("Stamp", "", kInstant));
  }

  // After the first report the order is Early, Stamp, A, B, Between. The later reports mix
  // unchanged, changed and empty values, and one too long to fit the buffer inside a small string.
  const std::vector<std::vector<std::pair<std::string, std::string>>> reports{
      {{"A", "1"}, {"Stamp", "x"}, {"B", "2"}, {"Early", "3"}},
      {{"A", "1"}, {"Stamp", "y"}, {"B", "20"}, {"Early", ""}},
      {{"A", "long value that no short string holds"}, {"Stamp", "z"}, {"B", "20"}, {"Early", "4"}},
  };
  // One vector serves all reports. Only Name and Value are assigned again, so UpdateStrings gets
  // the same objects back each time, as a caller that reports repeatedly would pass them.
  std::vector<StringUpdate> updates(reports.front().size());
  for (const auto& report : reports) {
    SCOPED_TRACE(report.front().second);
    for (std::size_t i = 0; i < report.size(); ++i) {
      updates[i].Name = report[i].first;
      updates[i].Value = report[i].second;
      byName.UpdateStringVariable(report[i].first, "", report[i].second);
    }
    registry.UpdateStrings(updates);
    // Someone else's new variable between two reports.
    registry.UpdateStringVariable("Between", "", report.front().second);
    byName.UpdateStringVariable("Between", "", report.front().second);
    ASSERT_TRUE(registry.serialize(kInstant));
    ASSERT_TRUE(byName.serialize(kInstant));
    EXPECT_EQ(metrics(), ReadFile(sub / "quillon.txt"));
  }
  EXPECT_EQ(registry.LookupString("A", ""), "long value that no short string holds");
  EXPECT_EQ(registry.LookupString("Early", ""), "4");
}

TEST_F(Spool, AddVariableKeepsDuplicatesAndLookupFindsTheFirst) {
  registry.AddVariable(NewString("Dup", "", "first"));
  registry.AddVariable(NewString("Dup", "", "second"));
  // AddVariable does not look for an existing name, so two entries called "Dup," stand here. The
  // update stops at the first match and leaves the second alone.
  registry.UpdateStringVariable("Dup", "", "updated");
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_EQ(metrics(), kHeader + kTimestampLine + line("Dup", "updated") + line("Dup", "second"));
}

TEST_F(Spool, SameNewNamesFromTwoThreadsAreRegisteredOnce) {
  LogCapture capture;
  // Both threads walk through the same names from the same start, so that they often look for a
  // name neither has added yet. Searching and adding have to be one step, or a name would appear
  // twice.
  constexpr int kNames = 200;
  std::latch start{2};
  auto update = [&](const std::string& value) {
    start.arrive_and_wait();
    for (int i = 0; i < kNames; ++i) {
      registry.UpdateStringVariable(fmt::format("Name{:03}", i), "", value);
    }
  };
  {
    std::jthread a{update, "a"};
    std::jthread b{update, "b"};
  }
  ASSERT_TRUE(registry.serialize(kInstant));
  const auto lines = splitLines(metrics());
  // The 2 stands for the section header and the timestamp line, which come before the variables.
  ASSERT_THAT(lines, SizeIs(2 + kNames));
  for (int i = 0; i < kNames; ++i) {
    const auto name = fmt::format("Name{:03}", i);
    // The position is certain although the threads race: each thread moves on to name i + 1 only
    // after name i is registered, so names are added in ascending order. Which value wins is open.
    EXPECT_THAT(lines[2 + i], ::testing::AnyOf(line(name, "a"), line(name, "b")));
    EXPECT_THAT(capture.with("Adding name chain monitoring string var for " + name + ","),
                SizeIs(1));
  }
}

TEST_F(Spool, DeletedFileIsWrittenAgain) {
  ASSERT_TRUE(registry.serialize(kInstant));
  fs::remove(dir / "quillon.txt");
  fs::remove(dir / "quillon_stats.txt");
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_EQ(metrics(), kHeader + kTimestampLine);
  EXPECT_EQ(stats(), kStats);
}

// Sets the process's file-creation mask for one scope.
class Umask {
 public:
  // umask returns the previous mask, which the destructor puts back. The mask belongs to the whole
  // process, so files created by other threads during the scope are affected too.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky. stat follows
  // a symlink, so the mode is that of its target.
  return info.st_mode & 07777;
}

TEST_F(Spool, CreatedFilesGetRwxrXrXUnderTheUmaskAndOldFilesKeepTheirs) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t expected;
  };
  // New files get 0755 less the umask: under 027 that is 0750. A file that already exists keeps
  // its mode whatever the umask: 0644 stays 0644 under 077, where a newly created file could not
  // have those bits.
  const Case cases[] = {
      {022, std::nullopt, 0755}, {027, std::nullopt, 0750}, {022, 0600, 0600},
      {077, 0644, 0644},         {0, 0604, 0604},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:o}", c.umask));
    for (const char* name : {"quillon.txt", "quillon_stats.txt"}) {
      // Clears away the previous row's files, which would otherwise count as existing ones and
      // pass on their mode.
      fs::remove(dir / name);
      if (c.existing) {
        WriteFile(dir / name, "old\n");
        // chmod ignores the umask, so the file has exactly the mode in the table.
        ASSERT_EQ(::chmod((dir / name).c_str(), *c.existing), 0);
      }
    }
    {
      // The mask covers the pass alone, not the preparation of the files.
      Umask mask{c.umask};
      ASSERT_TRUE(registry.serialize(kInstant));
    }
    EXPECT_EQ(modeOf(dir / "quillon.txt"), c.expected);
    EXPECT_EQ(modeOf(dir / "quillon_stats.txt"), c.expected);
    EXPECT_EQ(metrics(), kHeader + kTimestampLine);
  }
}

TEST_F(Spool, LeftoverOfACrashedPassIsReplacedAndRemoved) {
  // Fixes the mask so that the 0755 expected below does not depend on the environment the tests
  // run in.
  Umask mask{022};
  WriteFile(dir / ".quillon.txt.tmp", "half a fi");
  ASSERT_EQ(::chmod((dir / ".quillon.txt.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_THAT(entries(), ElementsAre("quillon.txt", "quillon_stats.txt"));
  // The leftover had mode 0600. Finding 0755 shows that neither its mode nor its half-written text
  // got into the new file.
  EXPECT_EQ(modeOf(dir / "quillon.txt"), 0755u);
  EXPECT_EQ(metrics(), kHeader + kTimestampLine);
}

TEST_F(Spool, HealthFileOnlyWithASourceAndAfterTheOtherTwo) {
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_THAT(entries(), ElementsAre("quillon.txt", "quillon_stats.txt"));

  std::vector<std::string> seenBySource;
  registry.SetHealthSource(
      [&] {
        // The other two are in place when the source is asked.
        seenBySource = entries();
        return std::string{"<<<local:sep(0)>>>\n0 \"x\" - ok\n"};
      },
      "60quillon_health.txt");
  // With the old metrics file gone, the source can see "quillon.txt" only if this same pass has
  // already written it.
  fs::remove(dir / "quillon.txt");
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_THAT(seenBySource, ElementsAre("quillon.txt", "quillon_stats.txt"));
  EXPECT_EQ(ReadFile(dir / "60quillon_health.txt"), "<<<local:sep(0)>>>\n0 \"x\" - ok\n");
  EXPECT_THAT(entries(), ElementsAre("60quillon_health.txt", "quillon.txt", "quillon_stats.txt"));

  // A health file that cannot be written fails the pass but leaves the others new.
  fs::remove(dir / "60quillon_health.txt");
  // A directory under the file's name cannot be replaced by a regular file, which makes exactly
  // this one write fail. The tests below block single files in the same way.
  fs::create_directory(dir / "60quillon_health.txt");
  registry.UpdateStringVariable("ETH_CCTV_SystemLifeSign", "", "5");
  const auto failed = registry.serialize(kInstant);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to open spool file");
  EXPECT_EQ(metrics(), kHeader + kTimestampLine + line("ETH_CCTV_SystemLifeSign", "5"));
  EXPECT_EQ(stats(), kStats);
  fs::remove(dir / "60quillon_health.txt");

  // Written too when the others fail: the chain sees the failing service.
  fs::remove(dir / "quillon.txt");
  fs::create_directory(dir / "quillon.txt");
  ASSERT_FALSE(registry.serialize(kInstant));
  // The blocking directory was removed before this pass, so the file can only come from the pass
  // that has just failed.
  EXPECT_EQ(ReadFile(dir / "60quillon_health.txt"), "<<<local:sep(0)>>>\n0 \"x\" - ok\n");
  fs::remove(dir / "quillon.txt");
}

// The hook runs first, so that the same pass's health file shows what it found;
// a failing pass runs it too.
TEST_F(Spool, PassHookRunsBeforeEveryPassesHealthText) {
  // The counter goes from 0 to 1 before the first health text is built, so that text says 1. A
  // hook running after it would give "looks=0".
  int looks = 0;
  registry.SetPassHook([&] { ++looks; });
  registry.SetHealthSource([&] { return fmt::format("looks={}\n", looks); },
                           "60quillon_health.txt");
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_EQ(ReadFile(dir / "60quillon_health.txt"), "looks=1\n");
  fs::remove(dir / "quillon.txt");
  fs::create_directory(dir / "quillon.txt");
  ASSERT_FALSE(registry.serialize(kInstant));
  EXPECT_EQ(ReadFile(dir / "60quillon_health.txt"), "looks=2\n");
  fs::remove(dir / "quillon.txt");
  // A null hook switches it off. The pass that follows leaves the counter at 2, which are the
  // successful and the failed pass before it.
  registry.SetPassHook(nullptr);
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_EQ(looks, 2);
}

TEST_F(Spool, SymlinkedFileIsWrittenThroughTheLink) {
  TempDir elsewhere;
  WriteFile(elsewhere / "metrics.txt", "old\n");
  fs::create_symlink(elsewhere / "metrics.txt", dir / "quillon.txt");
  ASSERT_TRUE(registry.serialize(kInstant));
  // The second pass shows that the first left the link usable. Putting a new file under the link's
  // own name would have replaced the link and left the target with its old text.
  ASSERT_TRUE(registry.serialize(kInstant));
  EXPECT_TRUE(fs::is_symlink(dir / "quillon.txt"));
  EXPECT_EQ(ReadFile(elsewhere / "metrics.txt"), kHeader + kTimestampLine);
  EXPECT_EQ(stats(), kStats);
  EXPECT_THAT(entries(), ElementsAre("quillon.txt", "quillon_stats.txt"));
}

using quillon::testing::AsUnprivileged;
using quillon::testing::SetMode;

TEST_F(Spool, DirectoryRefusingNewFilesIsWrittenInPlaceWithOneWarning) {
  constexpr std::string_view kWarning = "rewriting the spool files in place";
  for (const char* name : {"quillon.txt", "quillon_stats.txt"}) {
    WriteFile(dir / name, "old\n");
    // Anyone may write these files, but the directory's mode 0555 below allows no new names in it.
    // Existing files can thus be rewritten, while no temporary file can be created beside them.
    SetMode(dir / name, 0666);
  }
  SetMode(dir.path(), 0555);
  // Root is not held back by permission bits, so the passes have to run without privileges. A
  // failing ASSERT inside the lambda leaves only the lambda, so the mode is still restored at the
  // end.
  AsUnprivileged([&] {
    LogCapture capture;
    const auto warnings = [&] {
      std::size_t count = 0;
      for (const auto& r : capture.records()) {
        // Filters by level and text, because adding a variable is logged into the same capture.
        if (r.level == log::Level::Warning && r.message.find(kWarning) != std::string::npos)
          ++count;
      }
      return count;
    };
    registry.UpdateStringVariable("ETH_CCTV_SystemLifeSign", "", "17");
    ASSERT_TRUE(registry.serialize(kInstant));
    EXPECT_EQ(metrics(), kHeader + kTimestampLine + line("ETH_CCTV_SystemLifeSign", "17"));
    EXPECT_EQ(stats(), kStats);
    ASSERT_TRUE(registry.serialize(kInstant));
    EXPECT_EQ(warnings(), 1U);  // not one per pass
    EXPECT_THAT(entries(), ElementsAre("quillon.txt", "quillon_stats.txt"));

    // Writable again: files are replaced whole, and the fallback has stopped...
    SetMode(dir.path(), 0777);
    // A pass that can replace the files again ends the fallback, and with it the silence about it.
    ASSERT_TRUE(registry.serialize(kInstant));
    EXPECT_EQ(warnings(), 1U);
    // ...so it warns once more when it starts again.
    SetMode(dir.path(), 0555);
    ASSERT_TRUE(registry.serialize(kInstant));
    EXPECT_EQ(warnings(), 2U);
    EXPECT_EQ(stats(), kStats);
  });
  // Entries can be deleted only from a directory with write permission, so it has to be back
  // before the temporary directory is cleared.
  SetMode(dir.path(), 0755);
}

TEST_F(Spool, HealthFileFollowsTheOtherTwoIntoAClosedDirectory) {
  for (const char* name : {"quillon.txt", "quillon_stats.txt", "60quillon_health.txt"}) {
    WriteFile(dir / name, "old\n");
    SetMode(dir / name, 0666);
  }
  SetMode(dir.path(), 0555);
  registry.SetHealthSource([] { return std::string{"<<<local:sep(0)>>>\n0 \"x\" - ok\n"}; },
                           "60quillon_health.txt");
  AsUnprivileged([&] {
    LogCapture capture;
    ASSERT_TRUE(registry.serialize(kInstant));
    EXPECT_EQ(ReadFile(dir / "60quillon_health.txt"), "<<<local:sep(0)>>>\n0 \"x\" - ok\n");
    EXPECT_EQ(stats(), kStats);
    EXPECT_THAT(entries(), ElementsAre("60quillon_health.txt", "quillon.txt", "quillon_stats.txt"));
    // Three files are rewritten in place, yet the warning comes once for the pass, not once per
    // file. No variable is added here, so nothing else is logged.
    EXPECT_THAT(capture.records(), SizeIs(1));  // the one warning of the fallback
  });
  SetMode(dir.path(), 0755);
}

TEST_F(Spool, SpoolDirectoryThatIsAFileFailsEveryPassAndIsLeftAlone) {
  WriteFile(dir / "plain", "keep\n");
  ASSERT_TRUE(registry.SetSpoolDirectory((dir / "plain").string()));
  // Two passes, since the first failure must neither change the outcome of the second nor turn the
  // plain file into a directory.
  for (int pass = 0; pass < 2; ++pass) {
    const auto done = registry.serialize(kInstant);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "failed to open spool file");
  }
  EXPECT_EQ(ReadFile(dir / "plain"), "keep\n");
  EXPECT_THAT(entries(), ElementsAre("plain"));
}

TEST_F(Spool, FailedPassLeavesThePreviousFilesWholeAndNoTemporaries) {
  // The metrics file cannot be replaced: neither file changes.
  WriteFile(dir / "quillon_stats.txt", "previous stats\n");
  // Metrics come before stats: when the metrics file is blocked, the pass gives up before it
  // touches the stats file, which keeps its previous text.
  fs::create_directory(dir / "quillon.txt");
  auto done = registry.serialize(kInstant);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "failed to open spool file");
  EXPECT_EQ(stats(), "previous stats\n");
  EXPECT_THAT(entries(), ElementsAre("quillon.txt", "quillon_stats.txt"));

  // The stats file cannot be replaced: the metrics file is whole, not empty.
  fs::remove(dir / "quillon.txt");
  fs::remove(dir / "quillon_stats.txt");
  fs::create_directory(dir / "quillon_stats.txt");
  registry.UpdateStringVariable("ETH_CCTV_SystemLifeSign", "", "17");
  done = registry.serialize(kInstant);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "failed to open spool file");
  // In the opposite case the metrics file was already replaced when the stats file failed, so it
  // holds the new value although the pass reports an error.
  EXPECT_EQ(metrics(), kHeader + kTimestampLine + line("ETH_CCTV_SystemLifeSign", "17"));
  EXPECT_THAT(entries(), ElementsAre("quillon.txt", "quillon_stats.txt"));
}

TEST_F(Spool, WriterPassesAtOnceAndLogsItsShutdown) {
  LogCapture capture;
  registry.UpdateStringVariable("Prop", "", "1");
  // Stopped before its first wait ends: exactly the first pass has run.
  { auto writer = StartWriter(registry, 1h); }
  // Destroying the handle stops the writer and waits for it, so the files can be read at once. The
  // stop also has to cut the wait short, or this test would last an hour.
  const auto lines = splitLines(metrics());
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_THAT(lines[1], ::testing::StartsWith("YB       multi,timestamp           "
                                              "Current_DateTime,DateTime                     "));
  EXPECT_EQ(lines[2], line("Prop", "1"));
  EXPECT_EQ(stats(), kStats);
  EXPECT_THAT(capture.with("failed to serialize chainmonitoring data"), IsEmpty());
  EXPECT_THAT(capture.with("Shutting down chainmonitoring writer"), SizeIs(1));
  EXPECT_EQ(capture.with("Shutting down chainmonitoring writer")[0].level, log::Level::Debug);
}

TEST_F(Spool, WriterTimestampIsTheInstantOfThePass) {
  // Both limits are cut to whole seconds like the written value. Otherwise a pass at 10.8 s,
  // written as 10, would lie before a start taken at 10.7 s.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  { auto writer = StartWriter(registry, 1h); }
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto lines = splitLines(metrics());
  ASSERT_THAT(lines, SizeIs(2));
  // The value starts at offset 81, behind the three padded columns, and stoll stops at the
  // newline.
  const auto seconds = std::stoll(lines[1].substr(81));
  EXPECT_GE(seconds, before.time_since_epoch().count());
  EXPECT_LE(seconds, after.time_since_epoch().count());
}

TEST_F(Spool, WriterLogsEveryFailedPassAndGoesOn) {
  WriteFile(dir / "plain", "keep\n");
  ASSERT_TRUE(registry.SetSpoolDirectory((dir / "plain").string()));
  // Declared before the writer and therefore destroyed after it, so the capture is still there for
  // whatever the writer logs while it shuts down.
  LogCapture capture;
  auto writer = StartWriter(registry, 10ms);
  ASSERT_TRUE(capture.waitForMessage("failed to serialize chainmonitoring data"));
  // Forgets the first failure, so that the next wait can be met only by a record logged
  // afterwards.
  capture.clear();
  // A later pass fails again and is logged again.
  ASSERT_TRUE(capture.waitForMessage("failed to serialize chainmonitoring data"));
  // Assigning an empty handle stops the running writer, so no record arrives while the loop below
  // goes through them.
  writer = {};
  for (const auto& record : capture.with("failed to serialize chainmonitoring data")) {
    EXPECT_EQ(record.level, log::Level::Error);
    EXPECT_EQ(record.error, "failed to open spool file");
  }
  EXPECT_EQ(ReadFile(dir / "plain"), "keep\n");
}

TEST_F(Spool, WriterAndUpdatersShareTheRegistry) {
  constexpr int kUpdates = 2000;
  // At 1 ms the writer keeps serializing while both threads add and update variables, which puts
  // the registry's locking to use from three threads.
  auto writer = StartWriter(registry, 1ms);
  {
    std::latch start{2};
    auto update = [&](const std::string& item) {
      start.arrive_and_wait();
      for (int i = 0; i < kUpdates; ++i)
        registry.UpdateStringVariable(item, "", std::to_string(i));
    };
    std::jthread a{update, "A"};
    std::jthread b{update, "B"};
  }
  // The updating threads have joined and the writer stops here, so the pass below is the only one
  // touching the files and sees the final values.
  writer = {};
  ASSERT_TRUE(registry.serialize(kInstant));
  // The loops count from 0, so the last value is 1999.
  const auto last = std::to_string(kUpdates - 1);
  const auto lines = splitLines(metrics());
  ASSERT_THAT(lines, SizeIs(4));
  // Whichever thread registers its item first takes the earlier line, so the order of A and B is
  // left open.
  EXPECT_THAT(std::vector(lines.begin() + 2, lines.end()),
              ::testing::UnorderedElementsAre(line("A", last), line("B", last)));
}

TEST(WriterInterval, ZeroAndNegativeMeanFiveSeconds) {
  EXPECT_EQ(WriterInterval(0), 5s);
  EXPECT_EQ(WriterInterval(-1), 5s);
  EXPECT_EQ(WriterInterval(30), 30s);
  // The smallest 64-bit value has no positive counterpart, so it must be recognised as negative
  // without its sign being turned round.
  EXPECT_EQ(WriterInterval(std::numeric_limits<std::int64_t>::min()), 5s);
}

}  // namespace
}  // namespace quillon::chainmonitoring

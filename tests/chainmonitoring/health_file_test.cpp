/*
 * Checks the name given to a health file and the removal of files left under other names. The
 * removal works on real scratch folders; afterwards the folder listing and the captured log
 * records are compared whole, so one deletion too many or one unexpected message fails the test.
 * The failure case relies on folder permissions and therefore drops privileges first.
 */
#include "chainmonitoring/health_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace quillon::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::testing::LogCapture;
using quillon::testing::TempDir;
using quillon::testing::WriteFile;

// Sorted because directory_iterator promises no order; links and folders are listed too, not just
// files.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 20 s and 21 s straddle the floor: 3 * 20 is exactly 60, while 3 * 21 = 63 is the first row above
// it.
TEST(HealthFileName, AgeIsThreeIntervalsAndAMinuteAtLeast) {
  const struct {
    std::chrono::seconds interval;
    std::string name;
  } cases[] = {
      {1s, "60quillon_health.txt"},     {5s, "60quillon_health.txt"},
      {20s, "60quillon_health.txt"},    {21s, "63quillon_health.txt"},
      {600s, "1800quillon_health.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HealthFileName("quillon", c.interval), c.name) << c.interval.count();
}

TEST(RemoveOtherHealthFiles, LeavesOnlyTheOneKeptAndEveryOtherName) {
  // No number, a larger one and a smaller one: whatever age is in the name, these must go.
  const std::vector<std::string> others = {"quillon_health.txt", "600quillon_health.txt",
                                           "15quillon_health.txt"};
  // Near misses, each off in one spot: the stem, a letter or dot in front, a space after the
  // number, or something behind the extension.
  const std::vector<std::string> untouched = {
      "quillon.txt",           "quillon_stats.txt",        "other_health.txt",
      "xquillon_health.txt",   "60quillon_health.txt.bak", ".60quillon_health.txt.tmp",
      "60 quillon_health.txt", "60quillon_health.txt~"};
  for (const std::string keep : {"60quillon_health.txt", ""}) {
    SCOPED_TRACE(keep);
    TempDir dir;
    for (const auto& name : others)
      WriteFile(dir / name, "1 \"quillon delivery\" - stale\n");
    for (const auto& name : untouched)
      WriteFile(dir / name, "theirs\n");
    // In the round with an empty `keep` no current file exists, and every matching file must go.
    if (!keep.empty()) WriteFile(dir / keep, "current\n");
    fs::create_directory(dir / "30quillon_health.txt");  // a folder is no health file
    // The link's own name matches, so it has to go, while its target is on the untouched list.
    fs::create_symlink(dir / "quillon.txt", dir / "90quillon_health.txt");

    LogCapture capture;
    RemoveOtherHealthFiles(dir.path().string(), "quillon", keep);
    std::vector<std::string> expected = untouched;
    expected.push_back("30quillon_health.txt");
    if (!keep.empty()) expected.push_back(keep);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
    EXPECT_TRUE(fs::exists(dir / "quillon.txt"));  // the link went, not its target
    EXPECT_THAT(capture.records(), ::testing::IsEmpty());
  }
}

TEST(RemoveOtherHealthFiles, AFileThatCannotBeRemovedIsAnError) {
  TempDir dir;
  WriteFile(dir / "quillon_health.txt", "stale\n");
  // Removing an entry needs write permission on the folder, not on the file. Root ignores the mode
  // bits, so the removal would succeed without AsUnprivileged.
  quillon::testing::SetMode(dir.path(), 0555);
  quillon::testing::AsUnprivileged([&] {
    LogCapture capture;
    RemoveOtherHealthFiles(dir.path().string(), "quillon", "60quillon_health.txt");
    EXPECT_EQ(capture.records(),
              (std::vector<quillon::testing::CapturedRecord>{
                  {log::Level::Error,
                   "cannot remove the old health file " + (dir / "quillon_health.txt").string(),
                   "permission denied"}}));
  });
  // Write permission comes back so that the folder's contents can be deleted again.
  quillon::testing::SetMode(dir.path(), 0755);
  // A folder that is not there: nothing to do, nothing said.
  LogCapture capture;
  RemoveOtherHealthFiles((dir / "missing").string(), "quillon", "");
  EXPECT_THAT(capture.records(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillon::chainmonitoring

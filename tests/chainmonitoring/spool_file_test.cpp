/*
 * Takes a spool file through open, write and commit in real folders. Data goes to the descriptor
 * of the opened file, and for an ordinary target nothing shows under the final name until commit;
 * a symbolic link is written through instead. Each test ends by listing the folder, so a temporary
 * left behind is caught on success, on abandonment and on failure alike.
 */
#include "chainmonitoring/spool_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/io.hpp"

namespace quillon::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using quillon::testing::ReadFile;
using quillon::testing::TempDir;
using quillon::testing::WriteFile;
using ::testing::ElementsAre;

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(SpoolFile, ReaderSeesTheOldFileUntilCommitThenTheNewOneWhole) {
  // Both starting points count: a first write with no target yet, and the replacement of an
  // existing file.
  const std::optional<std::string> olds[] = {std::nullopt, "old\n"};
  for (const auto& old : olds) {
    SCOPED_TRACE(old.value_or("no file"));
    TempDir dir;
    const auto target = dir / "quillon.txt";
    if (old) WriteFile(target, *old);
    auto file = SpoolFile::Open(target.string());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->way(), SpoolFile::Way::Replace);
    ASSERT_EQ(util::WriteAll(file->fd(), "new\n"), 0);
    // The data is already written here, yet a target that was missing must still be missing.
    EXPECT_EQ(fs::exists(target), old.has_value());
    if (old) {
      EXPECT_EQ(ReadFile(target), *old);
    }
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(ReadFile(target), "new\n");
    EXPECT_THAT(entriesOf(dir.path()), ElementsAre("quillon.txt"));
  }
}

TEST(SpoolFile, DroppedUncommittedLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  WriteFile(dir / "quillon.txt", "old\n");
  {
    // The inner scope destroys `file` without a commit, and that destruction has to clear the
    // temporary away.
    auto file = SpoolFile::Open((dir / "quillon.txt").string());
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(util::WriteAll(file->fd(), "half a fi"), 0);
    // Proves the temporary existed, in the target's own folder, so its absence below means
    // something.
    EXPECT_THAT(entriesOf(dir.path()), ElementsAre(".quillon.txt.tmp", "quillon.txt"));
  }
  EXPECT_EQ(ReadFile(dir / "quillon.txt"), "old\n");
  EXPECT_THAT(entriesOf(dir.path()), ElementsAre("quillon.txt"));
}

TEST(SpoolFile, TargetThatCannotBeReplacedFailsTheCommitAndLeavesNoTemporary) {
  TempDir dir;
  // A folder under the target's name does not disturb Open or the write; the error surfaces only
  // at commit.
  fs::create_directory(dir / "quillon.txt");
  {
    auto file = SpoolFile::Open((dir / "quillon.txt").string());
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(util::WriteAll(file->fd(), "new\n"), 0);
    const auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "failed to open spool file");
  }
  EXPECT_TRUE(fs::is_directory(dir / "quillon.txt"));
  EXPECT_THAT(entriesOf(dir.path()), ElementsAre("quillon.txt"));
}

TEST(SpoolFile, SymbolicLinkIsWrittenInPlaceThroughTheLink) {
  TempDir dir;
  TempDir elsewhere;
  // Longer than the new text on purpose: without truncation the first four bytes would be
  // overwritten and "and longer" would remain after "new".
  WriteFile(elsewhere / "metrics.txt", "old and longer\n");
  fs::create_symlink(elsewhere / "metrics.txt", dir / "quillon.txt");
  auto file = SpoolFile::Open((dir / "quillon.txt").string());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->way(), SpoolFile::Way::InPlace);
  ASSERT_EQ(util::WriteAll(file->fd(), "new\n"), 0);
  ASSERT_TRUE(file->commit());
  // Replacing the target would have left a regular file here and the linked file unchanged.
  EXPECT_TRUE(fs::is_symlink(dir / "quillon.txt"));
  EXPECT_EQ(ReadFile(elsewhere / "metrics.txt"), "new\n");
  EXPECT_THAT(entriesOf(dir.path()), ElementsAre("quillon.txt"));
}

}  // namespace
}  // namespace quillon::chainmonitoring

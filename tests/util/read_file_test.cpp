/*
 * Checks ReadBoundedFile against real files, device nodes, a directory and a pipe. The first test
 * walks a table of bound, kind and error cases; the second reads a pipe through its /proc path.
 */
#include "util/read_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quillon::util {
namespace {

using Step = ReadFailure::Step;

TEST(ReadBoundedFileTest, ReadsUpToTheBoundAndSaysWhyNot) {
  const testing::TempDir dir;
  const std::string full = (dir / "full").string();
  const std::string over = (dir / "over").string();
  testing::WriteFile(full, std::string(20000, 'x'));  // more than one read's buffer
  testing::WriteFile(over, std::string(20001, 'x'));
  // The error column is 0 where the reader itself refuses, as for length or kind; an errno appears
  // only where a system call failed. A directory can be opened but not read, hence Step::Read with
  // EISDIR. /dev/zero never ends, so only counting the bytes read can stop it.
  const struct {
    std::string path;
    FileKinds kinds;
    std::optional<Step> step;  // nullopt: read whole
    int error;
  } cases[] = {
      {full, FileKinds::FilesAndPipes, std::nullopt, 0},
      {over, FileKinds::Any, Step::Length, 0},
      {(dir / "missing").string(), FileKinds::Any, Step::Open, ENOENT},
      {dir.path().string(), FileKinds::Any, Step::Read, EISDIR},
      {"/dev/null", FileKinds::FilesAndPipes, Step::Kind, 0},
      {"/dev/null", FileKinds::Any, std::nullopt, 0},
      {"/dev/zero", FileKinds::Any, Step::Length, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = ReadBoundedFile(c.path, 20000, c.kinds);
    if (!c.step) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), c.path == full ? 20000u : 0u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().step, *c.step);
    EXPECT_EQ(got.error().error, c.error);
  }
}

TEST(ReadBoundedFileTest, APipeIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three bytes fit in the pipe's buffer, so this cannot block without a reader. The write end
  // must be closed before the read, or the end of the pipe would never come.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  const auto got =
      ReadBoundedFile("/proc/self/fd/" + std::to_string(fds[0]), 3, FileKinds::FilesAndPipes);
  ::close(fds[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "abc");
}

}  // namespace
}  // namespace quillon::util

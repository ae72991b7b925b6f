#pragma once
// Runs a test body as a user that may not create files in a directory
// without write bits. Root may create anywhere, so as root the body runs in a
// child process as the user nobody, which keeps root as its saved user for
// SetMode. Assertions in the child count through its exit status.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>

namespace quillon::testing {

template <typename Body>
void AsUnprivileged(Body body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)!::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0) ::_exit(3);
    // An exception must not climb into the child's copy of the test runner,
    // which would go on with the remaining tests as nobody.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "as nobody: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "as nobody: an exception";
    }
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// chmod with root's rights where the process has them saved.
inline void SetMode(const std::filesystem::path& path, mode_t mode) {
  const uid_t user = ::geteuid();
  const bool switched = user != 0 && ::seteuid(0) == 0;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (switched) (void)!::seteuid(user);
}

}  // namespace quillon::testing

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "util/fd.hpp"
#include "util/io.hpp"

namespace quillon::util {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, OwnsExactlyOneDescriptorThroughMovesAndReleases) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    Fd a{raw[0]};
    Fd b{raw[1]};
    Fd moved{std::move(a)};
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), raw[0]);
    moved = std::move(b);  // closes the read end it held
    EXPECT_FALSE(isOpen(raw[0]));
    EXPECT_TRUE(isOpen(raw[1]));
    const int released = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(released, raw[1]);
  }
  EXPECT_TRUE(isOpen(raw[1]));  // released: not closed by anyone
  Fd again{raw[1]};
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(isOpen(raw[1]));
  EXPECT_EQ(again.close(), 0);  // nothing left to close
}

TEST(WriteAll, WritesEverythingOrSaysWhy) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  Fd in{raw[0]};
  Fd out{raw[1]};
  const std::string text(100000, 'x');  // more than a pipe takes at once
  std::string read;
  std::thread reader{[&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(in.get(), buffer, sizeof buffer)) > 0;)
      read.append(buffer, static_cast<std::size_t>(n));
  }};
  EXPECT_EQ(WriteAll(out.get(), text), 0);
  out.reset();
  reader.join();
  EXPECT_EQ(read, text);
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(ErrnoText(EBADF), "bad file descriptor");
}

}  // namespace
}  // namespace quillon::util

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

TEST(WriteAll, SaysHowMuchWentOutBeforeAFailure) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_NONBLOCK), 0);
  Fd in{raw[0]};
  Fd out{raw[1]};
  const int room = ::fcntl(out.get(), F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  std::size_t written = 12345;
  EXPECT_EQ(WriteAll(out.get(), "abc", &written), 0);
  EXPECT_EQ(written, 3u);
  // Nobody reads: the pipe takes what fits, then refuses the rest.
  const std::string text(static_cast<std::size_t>(room) * 2, 'x');
  EXPECT_EQ(WriteAll(out.get(), text, &written), EAGAIN);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, text.size());
  // Exactly what the pipe holds besides the first three bytes.
  std::string held;
  char buffer[4096];
  for (ssize_t n; (n = ::read(in.get(), buffer, sizeof buffer)) > 0;)
    held.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(held, "abc" + std::string(written, 'x'));
  EXPECT_EQ(WriteAll(-1, "x", &written), EBADF);
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace quillon::util

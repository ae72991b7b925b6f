/*
 * Opens the path once, then checks the kind and reads in chunks through that descriptor, so both
 * concern the same file even if the path is replaced meanwhile.
 */
#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/fd.hpp"

namespace quillon::util {

std::expected<std::string, ReadFailure> ReadBoundedFile(const std::string& path,
                                                        std::size_t longest, FileKinds kinds) {
  using Step = ReadFailure::Step;
  // For a pipe this blocks until some process opens it for writing.
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file) return std::unexpected(ReadFailure{Step::Open, errno});
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(ReadFailure{Step::Read, errno});
  // A directory opens read-only without error, so it is turned away here.
  if (S_ISDIR(info.st_mode)) return std::unexpected(ReadFailure{Step::Read, EISDIR});
  if (kinds == FileKinds::FilesAndPipes && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))
    return std::unexpected(ReadFailure{Step::Kind});
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure{Step::Read, errno});
    if (n == 0) return text;
    // Tested before appending, so `text` never exceeds the bound: with `longest` 10, ten bytes
    // pass and an eleventh fails.
    if (text.size() + static_cast<std::size_t>(n) > longest)
      return std::unexpected(ReadFailure{Step::Length});
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace quillon::util

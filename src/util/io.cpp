/*
 * Pushes whole buffers through ::write and turns errno values into lower-case message text.
 */
#include "util/io.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace quillon::util {

int WriteAll(int fd, std::string_view bytes, std::size_t* written) noexcept {
  const std::size_t total = bytes.size();
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // bytes would not shrink here, so without this exit the loop could spin forever.
    if (n == 0) {
      error = EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On failure bytes holds the unsent tail: of 10 with 4 left, 6 went out.
  if (written != nullptr) *written = total - bytes.size();
  return error;
}

std::string ErrnoText(int error) {
  char buffer[128];
  // The GNU form: returns the text, which need not be in `buffer`.
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace quillon::util

#pragma once
// Small pieces of the system interface every module needs alike.

#include <string>
#include <string_view>

namespace quillon::util {

// Writes all of `bytes` to `fd`, normally with one write call; retries after
// EINTR and after a partial write. Returns 0, errno of a failed call, or EIO
// for a write that took nothing.
int WriteAll(int fd, std::string_view bytes) noexcept;

// The system's text for `error` with a lower-case first letter, as error
// texts are written here ("no such file or directory").
std::string ErrnoText(int error);

}  // namespace quillon::util

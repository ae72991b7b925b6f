#pragma once
// Small pieces of the system interface every module needs alike.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::util {

// Writes all of `bytes` to `fd`, normally with one write call; retries after
// EINTR and after a partial write. Returns 0, errno of a failed call, or EIO
// for a write that took nothing. `written`, when given, receives the number
// of bytes that did go out, also on failure.
int WriteAll(int fd, std::string_view bytes, std::size_t* written = nullptr) noexcept;

// The system's text for `error` with a lower-case first letter, as error
// texts are written here ("no such file or directory").
std::string ErrnoText(int error);

}  // namespace quillon::util

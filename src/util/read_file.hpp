#pragma once
// A whole small file read into memory, with a bound on its length, for the
// files an operator names (configuration, TLS files).

#include <cstddef>
#include <expected>
#include <string>

namespace quillon::util {

struct ReadFailure {
  enum class Step {
    Open,    // `error` from open
    Read,    // `error` from fstat or read; EISDIR for a directory
    Kind,    // neither a regular file nor a pipe, when only those are taken
    Length,  // longer than the bound
  };
  Step step;
  int error = 0;
};

enum class FileKinds { Any, FilesAndPipes };

// The whole of `path`, at most `longest` bytes; EINTR is retried. With
// FileKinds::FilesAndPipes a device (which may never end) is refused.
std::expected<std::string, ReadFailure> ReadBoundedFile(const std::string& path,
                                                        std::size_t longest, FileKinds kinds);

}  // namespace quillon::util

#pragma once
// A file that stands in for an output stream (the logger's standard output or
// standard error in tests); read back by path.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace quillon::testing {

inline constexpr log::Level kAllLevels[] = {
    log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
    log::Level::Info,  log::Level::Debug, log::Level::Trace};

class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {}
  ~OutputFile() { ::close(fd_); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int fd() const { return fd_; }
  std::string read() const { return ReadFile(path_); }

 private:
  std::filesystem::path path_;
  int fd_;
};

}  // namespace quillon::testing

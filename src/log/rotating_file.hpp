#pragma once
// A log file that is moved aside under a UTC-stamped backup name before a line
// would take it past its size limit. Lines are written with one write each
// under the writer's own lock; a failure is never reported to the caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::log {

struct RotatingFileOptions {
  std::string filename;
  std::int64_t maxSizeBytes = 5 * 1024 * 1024;  // a negative limit rejects every line
  int maxBackups = 3;
  std::chrono::hours maxAge{24};
};

class RotatingFile {
 public:
  // Opens nothing yet: the file and its directory appear with the first line.
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile();  // stops the cleanup thread, closes the file
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one whole line (its line feed included). Thread-safe. Never throws.
  void Write(std::string_view line) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::log

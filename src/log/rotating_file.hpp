#pragma once
// A log file that is moved aside under a UTC-stamped backup name before a line
// would take it past its size limit. Lines are written with one write each
// under the writer's own lock; a failure is never reported to the caller.
// Rotation renames the live file to its backup name first, then creates the new
// file under the configured name with the old one's mode, owner and group.
// Old backups are removed by a cleanup thread of the writer, on request only.
// The file is always open for appending and its size count follows the file,
// so an outside rotation tool may cut it (copytruncate) or move it away.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::log {

struct RotatingFileOptions {
  // Empty: "<program>-quillon.log" in $TMPDIR, or /tmp when that is unset or empty.
  std::string filename;
  std::int64_t maxSizeBytes = 5 * 1024 * 1024;  // a negative limit rejects every line
  int maxBackups = 3;                           // 0 or less keeps any number
  std::chrono::hours maxAge{24};                // 0 or less keeps any age

  // For tests. `now` is the wall clock behind backup names and ages (empty: the
  // system clock); it is called from the writing and the cleanup thread.
  // `afterCleanup` runs on the cleanup thread after each pass, whatever it did.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void()> afterCleanup;
  // How often at most the path is checked for a removed or replaced file.
  std::chrono::milliseconds reopenCheckInterval{1000};
};

class RotatingFile {
 public:
  // Opens nothing yet: the file and its directory appear with the first line.
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile();  // stops the cleanup thread, closes the file
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one whole line (its line feed included), or nothing of it: a line
  // the file cannot take whole is cut back out. When lines start being
  // dropped, and when writing works again, one line says so on standard
  // error. A file removed or replaced meanwhile is opened anew by its path.
  // Thread-safe. Never throws.
  void Write(std::string_view line) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::log

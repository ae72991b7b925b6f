#pragma once
// A sink takes the records from the most severe level down to its threshold,
// formats each in its own line form and writes the line at once.

#include <memory>
#include <optional>
#include <string>

#include "log/line_format.hpp"
#include "log/log.hpp"
#include "log/rotating_file.hpp"

namespace quillon::log {

// Whether each line starts with the record's syslog priority ("<3>"), for a
// descriptor that is the journal's stream.
enum class Prefix { None, Priority };

class Sink {
 public:
  // Text lines to `fd` (not owned, never closed), each with one write; writes
  // of this sink are serialised so its lines never interleave. `name` is the
  // path shown in failure texts, e.g. "/dev/stdout".
  static std::shared_ptr<Sink> ToDescriptor(Level threshold, int fd, std::string name,
                                            Prefix prefix = Prefix::None);
  // JSON lines through a size-rotating file writer; made lazily, never fails.
  static std::shared_ptr<Sink> ToFile(Level threshold, RotatingFileOptions options);

  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool Accepts(Level level) const noexcept { return level <= threshold_; }
  Level Threshold() const noexcept { return threshold_; }

  // Formats `record` and writes its line. Returns the failure's text when a
  // descriptor write failed; a file sink never reports one. Thread-safe.
  std::optional<std::string> Fire(const Record& record) noexcept;

 private:
  struct Writer;
  Sink(Level threshold, LineForm form, Prefix prefix, std::unique_ptr<Writer> writer);

  Level threshold_;
  LineForm form_;
  Prefix prefix_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace quillon::log

#pragma once
// Records every log record that passes the gate while it lives; thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quillon::testing {

struct CapturedRecord {
  log::Level level;
  std::string message;
  std::optional<std::string> error;
  bool operator==(const CapturedRecord&) const = default;
};

class LogCapture {
 public:
  // Opens the gate down to `level` for the capture's lifetime.
  explicit LogCapture(log::Level level = log::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Records whose message is exactly `message`.
  std::vector<CapturedRecord> with(const std::string& message) const;
  // Waits until a record satisfies `match`; false after `timeout`.
  bool waitFor(const std::function<bool(const CapturedRecord&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitForMessage(const std::string& message,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedRecord> records_;
};

}  // namespace quillon::testing

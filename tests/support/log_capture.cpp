/*
 * Hooks into the logger for the object's lifetime and keeps each record it is handed. The hook
 * copies the texts under the mutex and wakes the waiters, while readers work on copies or wait on
 * the same condition variable.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "log/testing.hpp"

namespace quillon::testing {

LogCapture::LogCapture(log::Level level) {
  log::testing::SetLevel(level);
  log::testing::SetHook(
      [this](log::Level lvl, std::string_view message, std::optional<std::string_view> error) {
        std::lock_guard lock{mutex_};
        records_.push_back(
            {lvl, std::string{message}, error ? std::optional<std::string>{*error} : std::nullopt});
        changed_.notify_all();
      });
}

LogCapture::~LogCapture() {
  // The hook holds `this`, so it is removed before the members go. The level becomes Info,
  // whatever it was before the capture.
  log::testing::SetHook({});
  log::testing::SetLevel(log::Level::Info);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock{mutex_};
  return records_;
}

std::vector<CapturedRecord> LogCapture::with(const std::string& message) const {
  std::vector<CapturedRecord> found;
  for (auto& r : records())
    if (r.message == message) found.push_back(r);
  return found;
}

bool LogCapture::waitFor(const std::function<bool(const CapturedRecord&)>& match,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock{mutex_};
  // `match` runs with the mutex held, so it must neither log nor call this capture. Records from
  // before the call count as well.
  return changed_.wait_for(lock, timeout,
                           [&] { return std::any_of(records_.begin(), records_.end(), match); });
}

bool LogCapture::waitForMessage(const std::string& message,
                                std::chrono::milliseconds timeout) const {
  return waitFor([&](const CapturedRecord& r) { return r.message == message; }, timeout);
}

void LogCapture::clear() {
  std::lock_guard lock{mutex_};
  records_.clear();
}

}  // namespace quillon::testing

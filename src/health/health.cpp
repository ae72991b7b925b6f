#include "health/health.hpp"

#include <fmt/format.h>

namespace quillon::health {

void Counters::RecordAnswer(std::optional<long> status, Clock::time_point now) noexcept {
  const std::lock_guard lock{mutex_};
  counts_.answered = true;
  counts_.lastStatus = status;
  if (!status) {
    ++counts_.failed;
  } else if (*status == 200 || *status == 204) {
    ++counts_.delivered;
    counts_.lastDelivery = now;
  } else {
    ++counts_.refused;
  }
}

Snapshot Counters::Take() const noexcept {
  const std::lock_guard lock{mutex_};
  return counts_;
}

Counters& Process() noexcept {
  static Counters* const counters = new Counters;
  return *counters;
}

std::string StatusText(const Snapshot& s, Clock::time_point now) {
  std::string text = fmt::format("delivered {}, refused {}, failed {} since start", s.delivered,
                                 s.refused, s.failed);
  if (s.lastDelivery) {
    const auto ago = std::chrono::floor<std::chrono::seconds>(now - *s.lastDelivery);
    text += fmt::format("; last delivery {} s ago", std::max<long long>(ago.count(), 0));
  } else {
    text += "; no delivery yet";
  }
  if (!s.answered)
    text += "; no report sent yet";
  else if (s.lastStatus)
    text += fmt::format("; last answer {}", *s.lastStatus);
  else
    text += "; last answer none (no response)";
  return text;
}

}  // namespace quillon::health

#include "chainmon/chainmon.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "chainmonitoring/chainmonitoring.hpp"
#include "log/log.hpp"
#include "util/thread_name.hpp"

namespace quillon::chainmon {

namespace {

constexpr std::string_view kDevice = "CCTV";
// The least time from one mirroring of a batch to the next.
constexpr std::chrono::milliseconds kSettle{50};

// The properties of a one-device "CCTV" report; nullptr for any other report.
const std::vector<morvel::DeviceProperty>* mirrored(const morvel::DeviceStatus& status) {
  if (!status.Device || status.Device->size() != 1) return nullptr;
  const auto& device = status.Device->front();
  if (device.Identification != kDevice || !device.Properties) return nullptr;
  return &*device.Properties;
}

}  // namespace

// Callers only swap a pointer under a short lock.
class Mirroring::Worker {
 public:
  explicit Worker(chainmonitoring::chainMonitoring& registry)
      : registry_(registry), thread_([this](std::stop_token stop) {
          util::NameThisThread("mirroring");
          run(stop);
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void hand(health::Kind kind, morvel::Report report) {
    morvel::Report superseded;  // released after the lock
    std::lock_guard lock{mutex_};
    if (stopped_) return;
    // A report still waiting is dropped: the newer one writes every value it
    // would have written.
    superseded = std::exchange(waiting_[static_cast<std::size_t>(kind)], std::move(report));
    changed_.notify_all();
  }

  void stop() noexcept {
    std::array<morvel::Report, 2> dropped;  // released after the lock
    {
      std::lock_guard lock{mutex_};
      stopped_ = true;
      dropped = std::exchange(waiting_, {});
      changed_.notify_all();
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  void waitIdle() {
    std::unique_lock lock{mutex_};
    changed_.wait(lock, [&] { return idle(); });
  }

  bool waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock{mutex_};
    return changed_.wait_until(lock, deadline, [&] { return idle(); });
  }

 private:
  bool idle() const { return !busy_ && !waiting_[0] && !waiting_[1]; }

  void run(std::stop_token stop) {
    std::unique_lock lock{mutex_};
    while (changed_.wait(lock, stop, [&] { return waiting_[0] || waiting_[1]; })) {
      auto batch = std::exchange(waiting_, {});
      busy_ = true;
      lock.unlock();
      for (std::size_t kind = 0; kind < batch.size(); ++kind) {
        if (batch[kind]) mirror(*batch[kind]);
      }
      batch = {};
      lock.lock();
      busy_ = false;
      changed_.notify_all();
      // Reports that come faster than this are mirrored as one, the newest of
      // each kind; a spool pass takes the values at most once a second anyway.
      changed_.wait_for(lock, stop, kSettle, [&] { return stopped_; });
    }
  }

  void mirror(const morvel::DeviceStatus& status) noexcept {
    try {
      UpdateChainMonitoring(registry_, status);
    } catch (const std::exception& e) {
      log::ErrorWith(e.what(), "failed to mirror report into chainmonitoring");
    } catch (...) {
      log::ErrorWith("unknown exception", "failed to mirror report into chainmonitoring");
    }
  }

  chainmonitoring::chainMonitoring& registry_;
  std::mutex mutex_;
  std::condition_variable_any changed_;    // a report handed over, a batch done, or Stop ran
  std::array<morvel::Report, 2> waiting_;  // the newest waiting report per kind
  bool busy_ = false;                      // a batch is being mirrored
  bool stopped_ = false;                   // Stop ran: nothing is taken any more
  std::jthread thread_;                    // last: stopped and joined first
};

Mirroring::Mirroring(chainmonitoring::chainMonitoring& registry)
    : worker_(std::make_unique<Worker>(registry)) {}

Mirroring::~Mirroring() = default;

void Mirroring::Mirror(health::Kind kind, morvel::Report report) {
  worker_->hand(kind, std::move(report));
}

void Mirroring::Stop() noexcept {
  worker_->stop();
}

void Mirroring::WaitUntilMirrored() {
  worker_->waitIdle();
}

bool Mirroring::WaitUntilMirrored(std::chrono::milliseconds timeout) {
  return worker_->waitIdle(std::chrono::steady_clock::now() + timeout);
}

void UpdateChainMonitoring(const morvel::DeviceStatus& status) {
  UpdateChainMonitoring(chainmonitoring::chainMonitoring::GetInstance(), status);
}

void UpdateChainMonitoring(chainmonitoring::chainMonitoring& registry,
                           const morvel::DeviceStatus& status) {
  const auto* properties = mirrored(status);
  if (properties == nullptr) return;
  std::vector<chainmonitoring::StringUpdate> updates;
  updates.reserve(properties->size());
  for (const auto& property : *properties) {
    const std::string_view value = property.Value ? std::string_view{*property.Value} : "";
    updates.push_back({.Name = property.Name, .Value = value});
  }
  registry.UpdateStrings(updates);
}

std::string ToString(const std::optional<std::string>& value) {
  return value.value_or("");
}

}  // namespace quillon::chainmon

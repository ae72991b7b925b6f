#pragma once
// Mirrors the properties of reports built from datagrams into the
// chain-monitoring registry.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "chainmonitoring/chainmonitoring.hpp"
#include "health/health.hpp"
#include "morvel/device_status.hpp"

namespace quillon::chainmon {

// Copies the properties of a one-device "CCTV" report into the registry, each
// to the string variable of its name, in one step; any other report changes nothing.
void UpdateChainMonitoring(const morvel::DeviceStatus& status);
// The same into `registry` instead of the process-wide one.
void UpdateChainMonitoring(chainmonitoring::chainMonitoring& registry,
                           const morvel::DeviceStatus& status);

// The text form of a property value; an absent value gives empty text.
std::string ToString(const std::optional<std::string>& value);

// The one mirroring worker: a thread that copies handed reports into a
// registry, so a watchdog never waits for the registry or a spool pass. Per
// kind only the newest report still waiting is kept: the values that remain
// are always those of the later report. Stops and joins its thread when
// destroyed; the registry must outlive it.
class Mirroring {
 public:
  explicit Mirroring(chainmonitoring::chainMonitoring& registry);
  ~Mirroring();
  Mirroring(const Mirroring&) = delete;
  Mirroring& operator=(const Mirroring&) = delete;

  // Hands `report` over and returns at once. Thread-safe.
  void Mirror(health::Kind kind, morvel::Report report);

  // Ends the worker after the report it is mirroring, if any; what still
  // waits is dropped. Idempotent; later reports are dropped too.
  void Stop() noexcept;

  // Blocks until every report handed over so far has been mirrored.
  void WaitUntilMirrored();
  // The same, at most `timeout` long; false when reports are still waiting then.
  bool WaitUntilMirrored(std::chrono::milliseconds timeout);

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quillon::chainmon

#pragma once
// Mirrors the properties of reports built from datagrams into the
// chain-monitoring registry.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chainmonitoring/chainmonitoring.hpp"
#include "morvel/device_status.hpp"

namespace quillon::chainmon {

// Copies the properties of a one-device "CCTV" report into the registry;
// any other report changes nothing.
void UpdateChainMonitoring(const morvel::DeviceStatus& status);
// The same into `registry` instead of the process-wide one.
void UpdateChainMonitoring(chainmonitoring::chainMonitoring& registry,
                           const morvel::DeviceStatus& status);

// UpdateChainMonitoring for a stream of reports of one kind: each position
// keeps the variable its name found the first time (reports of a kind have
// the same names in the same order), so later reports skip the lookup by
// name, and only changed values are copied. Not thread-safe.
class SlotMirror {
 public:
  void Update(chainmonitoring::chainMonitoring& registry, const morvel::DeviceStatus& status);

 private:
  std::vector<morvel::Text> names_;  // keeps the texts the updates' names view
  std::vector<chainmonitoring::StringUpdate> updates_;
};

// The text form of a property value; an absent value gives empty text.
std::string ToString(const std::optional<std::string>& value);

enum class Kind { Diag, Swv };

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
  void Mirror(Kind kind, morvel::Report report);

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

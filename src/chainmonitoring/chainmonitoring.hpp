#pragma once
// The chain-monitoring registry: monitored variables that a writer thread
// publishes to the monitoring agent's spool directory as two text files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chainmonitoring/config.hpp"

namespace quillon::chainmonitoring {

inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
inline constexpr std::chrono::seconds kDefaultInterval{5};

// Success, or an error with a short lower-case text.
using Result = std::expected<void, std::string>;

// One value for the string variable named `Name` (empty sub-item).
struct StringUpdate {
  std::string_view Name;
  std::string_view Value;
};

// A monitored variable. Its value is read and changed only under the lock of
// the registry that owns it.
class Variable {
 public:
  virtual ~Variable() = default;
  // "item,sub-item"; the comma stands even when the sub-item is empty.
  virtual std::string GetName() const = 0;
  // The line after the application name, without the line feed.
  virtual std::string Serialize() const = 0;
};

// The registry. The service uses the one instance from GetInstance(); other
// instances serve tests and benchmarks. The settings are made before the
// writer starts and read without a lock afterwards; AddVariable,
// UpdateStringVariable and LookupString are safe from any thread.
class chainMonitoring {
 public:
  chainMonitoring();
  chainMonitoring(const chainMonitoring&) = delete;
  chainMonitoring& operator=(const chainMonitoring&) = delete;

  // The process-wide registry, created on first use and never destroyed, so
  // any thread may use it until the process ends.
  static chainMonitoring& GetInstance();

  // Refuses ("spool directory doesn't exist") only a path of which the file
  // system says that nothing exists there; the path is stored as given.
  Result SetSpoolDirectory(const std::string& directory);
  void SetServiceName(std::string name);
  void SetApplicationName(std::string name);

  const std::string& SpoolDirectory() const { return spoolDirectory; }

  // Runs the writer on the calling thread until `stop` fires: one pass at
  // once, then one pass `interval` after the end of the previous one. A
  // failed pass is logged and the writer goes on. An interval that is not
  // positive counts as kDefaultInterval.
  void Start(std::chrono::milliseconds interval, std::stop_token stop) noexcept;

  // Appends `variable`; a name registered twice keeps its first variable for
  // lookups, and both are written.
  void AddVariable(std::unique_ptr<Variable> variable);
  // Replaces the value of the string variable of that name, or appends a new
  // one, in one step. A variable of that name that is no String is left as it is.
  void UpdateStringVariable(const std::string& itemName, const std::string& subItemName,
                            const std::string& value);
  // UpdateStringVariable for each of `updates` in order, under one hold of the
  // lock, so that a pass of the writer sees all of them or none.
  void UpdateStrings(std::span<const StringUpdate> updates);
  // The value of the String of that name; nullopt when there is none.
  std::optional<std::string> LookupString(const std::string& itemName,
                                          const std::string& subItemName) const;

  std::string GetSpoolFile() const;
  std::string GetStatsSpoolFile() const;
  std::string GetHealthSpoolFile() const;

  // With a source, every pass writes a third file, `fileName` in the spool
  // directory (see HealthFileName), with the text the source gives, after the
  // other two and as they are written. Set before the writer starts; the
  // source runs on the writer's thread and must not take the registry's lock.
  void SetHealthSource(std::function<std::string()> source, std::string fileName);

  // Runs first in every pass, on the writer's thread, so that what it changes
  // shows in the same pass's health file. Set before the writer starts; an
  // empty hook does nothing. It must not take the registry's lock.
  void SetPassHook(std::function<void()> hook);

  // One pass of the writer, stamped with `now`. Each file is written under a
  // temporary name and renamed over the old one, so a reader sees either the
  // previous file or the new one, whole; a failed pass leaves both as they were
  // (but for a failed rename of the stats file after the metrics file). A file
  // that is a symbolic link is written in place through the link, and so is
  // every file of a pass in a directory that refuses new files (one warning
  // when that starts). Not thread-safe: one writer at a time.
  Result serialize(std::chrono::system_clock::time_point now);
  Result serialize() { return serialize(std::chrono::system_clock::now()); }

  // Writes the metrics line of `variable` to `outFile` with one write.
  Result writeLine(int outFile, const Variable& variable) const;

 private:
  // The metrics line of `variable`, appended to `text`.
  void appendLine(std::string& text, const Variable& variable) const;
  Result writeMetricsAndStats(std::chrono::system_clock::time_point now, bool& fallback);
  Result writeHealth(bool& fallback);

  // Needs variableLock held.
  Variable* findVariableByName(const std::string& itemName, const std::string& subItemName) const;
  void append(std::unique_ptr<Variable> variable);

  std::string spoolDirectory{kDefaultSpoolDirectory};
  std::string applicationName = "ZKR";
  std::string serviceName = "default";
  bool inPlaceWarned = false;  // the in-place fallback is on and was warned of
  std::function<std::string()> healthSource;
  std::function<void()> passHook;
  std::string healthFileName;

  mutable std::mutex variableLock;  // guards spoolVariables, byName and the values
  std::vector<std::unique_ptr<Variable>> spoolVariables;
  std::unordered_map<std::string, Variable*> byName;  // first variable of each name
};

// The writer's interval for `interval_in_sec`: kDefaultInterval when 0 or
// negative, capped at a century so that a deadline cannot overflow.
std::chrono::seconds WriterInterval(std::int64_t intervalInSec) noexcept;

// Applies the `chain_monitoring` block to `registry`: a spool directory that
// does not exist is logged with a warning and the current one kept, and so is
// a negative interval. Returns the writer's interval.
std::chrono::seconds ApplyConfig(chainMonitoring& registry, const ChainMonitoringConfig& config);

// Runs registry.Start(interval, ...) on a new thread; destroying the returned
// thread stops the writer and joins it. `registry` must outlive the thread.
std::jthread StartWriter(chainMonitoring& registry, std::chrono::milliseconds interval);

}  // namespace quillon::chainmonitoring

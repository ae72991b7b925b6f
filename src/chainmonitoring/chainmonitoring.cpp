#include "chainmonitoring/chainmonitoring.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <utility>

#include "chainmonitoring/columns.hpp"
#include "chainmonitoring/spool_file.hpp"
#include "chainmonitoring/string.hpp"
#include "chainmonitoring/timestamp.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "util/io.hpp"
#include "util/thread_name.hpp"
#include "util/wait.hpp"

namespace quillon::chainmonitoring {

namespace {

constexpr std::size_t kApplicationWidth = 8;
constexpr std::string_view kSerializeFailed = "failed to serialize chainmonitoring data";

Result failure(std::string_view text) {
  return std::unexpected(std::string{text});
}

// Resolves repeated slashes, "." and ".." on the text alone, never asking the
// file system: a ".." after a symbolic link still removes the link's name.
std::string cleanPath(std::string_view path) {
  // Noted before the loop, which turns the leading slash into an empty part and skips it.
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." removes the name before it, but another ".." cannot be removed: "../a/../../b"
    // becomes "../../b". At the root there is nothing above, so "/../a" becomes "/a".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // Parts can cancel out entirely: "a/.." gives "." and "/a/.." gives "/", never an empty path.
  if (parts.empty()) return rooted ? "/" : ".";
  return fmt::format("{}{}", rooted ? "/" : "", fmt::join(parts, "/"));
}

std::string joinPath(std::string_view directory, std::string_view name) {
  // Joining an empty directory would put a slash in front and turn a relative name into one at the
  // root.
  if (directory.empty()) return cleanPath(name);
  return cleanPath(fmt::format("{}/{}", directory, name));
}

// Start is noexcept, so an exception leaving a pass, for instance from the health source, would
// end the process. It is logged here instead and the writer goes on.
void writePass(chainMonitoring& registry) noexcept {
  try {
    if (auto done = registry.serialize(); !done) log::ErrorWith(done.error(), kSerializeFailed);
  } catch (const std::exception& e) {
    log::ErrorWith(e.what(), kSerializeFailed);
  } catch (...) {
    log::ErrorWith("unknown exception", kSerializeFailed);
  }
}

}  // namespace

chainMonitoring::chainMonitoring() = default;

chainMonitoring& chainMonitoring::GetInstance() {
  // The static's guard is the creation lock. Never destroyed: threads that
  // outlive main() may still update it.
  static chainMonitoring* const singleInstance = new chainMonitoring();
  return *singleInstance;
}

Result chainMonitoring::SetSpoolDirectory(const std::string& directory) {
  struct stat info {};
  // Only a path that does not exist is refused. The directory set before then stays, which
  // ApplyConfig relies on when it carries on after a failure.
  if (::stat(directory.c_str(), &info) != 0 && errno == ENOENT) {
    return failure("spool directory doesn't exist");
  }
  spoolDirectory = directory;
  return {};
}

void chainMonitoring::SetServiceName(std::string name) {
  serviceName = std::move(name);
}

void chainMonitoring::SetApplicationName(std::string name) {
  applicationName = std::move(name);
}

void chainMonitoring::Start(std::chrono::milliseconds interval, std::stop_token stop) noexcept {
  if (interval <= interval.zero()) interval = kDefaultInterval;
  // Capped before it is added to the clock's time below, where a huge count of milliseconds could
  // overflow the clock's finer ticks.
  interval = std::min<std::chrono::milliseconds>(interval, util::kLongestWait);
  std::mutex mutex;
  std::condition_variable_any stopped;  // woken only by the stop token
  for (;;) {
    {
      const notify::Step step{notify::Task::Spool};
      writePass(*this);
    }
    // The mutex guards no data; the wait merely needs one. The predicate is always false, so a
    // spurious wake-up cannot shorten the interval: the wait ends at the deadline or on a stop
    // request. A stop that came during the pass ends it at once.
    std::unique_lock lock{mutex};
    // The next interval counts from the end of this pass.
    stopped.wait_until(lock, stop, std::chrono::steady_clock::now() + interval,
                       [] { return false; });
    if (stop.stop_requested()) {
      log::Debug("Shutting down chainmonitoring writer");
      return;
    }
  }
}

void chainMonitoring::AddVariable(std::unique_ptr<Variable> variable) {
  std::lock_guard lock{variableLock};
  append(std::move(variable));
}

void chainMonitoring::UpdateStringVariable(const std::string& itemName,
                                           const std::string& subItemName,
                                           const std::string& value) {
  // Lookup and insertion under one lock: two threads adding the same new name
  // register it once.
  std::lock_guard lock{variableLock};
  if (auto* found = findVariableByName(itemName, subItemName)) {
    // A variable of another type under this name keeps its value, and no second one is added.
    if (auto* string = dynamic_cast<String*>(found)) string->Value = value;
    return;
  }
  log::Debug("Adding name chain monitoring string var for {},{}", itemName, subItemName);
  append(NewString(itemName, subItemName, value));
}

void chainMonitoring::UpdateStrings(std::span<const StringUpdate> updates) {
  // Held over the whole batch, so a pass or a lookup cannot see half of it. A name that stands
  // twice ends with its later value.
  std::lock_guard lock{variableLock};
  std::string itemName;
  for (const StringUpdate& update : updates) {
    itemName.assign(update.Name);
    if (auto* found = findVariableByName(itemName, {})) {
      // Most values are as the last report left them: no copy then.
      auto* string = dynamic_cast<String*>(found);
      if (string != nullptr && string->Value != update.Value) string->Value.assign(update.Value);
      continue;
    }
    log::Debug("Adding name chain monitoring string var for {},{}", itemName, "");
    append(NewString(itemName, {}, std::string{update.Value}));
  }
}

std::optional<std::string> chainMonitoring::LookupString(const std::string& itemName,
                                                         const std::string& subItemName) const {
  std::lock_guard lock{variableLock};
  const auto* string = dynamic_cast<const String*>(findVariableByName(itemName, subItemName));
  // Reached both for an unknown name and for a variable that is not a string.
  if (string == nullptr) return std::nullopt;
  return string->Value;
}

std::string chainMonitoring::GetSpoolFile() const {
  return joinPath(spoolDirectory, fmt::format("{}.txt", serviceName));
}

std::string chainMonitoring::GetStatsSpoolFile() const {
  return joinPath(spoolDirectory, fmt::format("{}_stats.txt", serviceName));
}

std::string chainMonitoring::GetHealthSpoolFile() const {
  return joinPath(spoolDirectory, healthFileName);
}

void chainMonitoring::SetHealthSource(std::function<std::string()> source, std::string fileName) {
  healthSource = std::move(source);
  healthFileName = std::move(fileName);
}

void chainMonitoring::SetPassHook(std::function<void()> hook) {
  passHook = std::move(hook);
}

Result chainMonitoring::serialize(std::chrono::system_clock::time_point now) {
  if (passHook) passHook();
  bool fallback = false;
  Result written = writeMetricsAndStats(now, fallback);
  // Written whatever became of the other two, so that the chain sees a failing
  // service too; its own failure never touches them.
  if (healthSource) {
    Result health = writeHealth(fallback);
    if (written) written = std::move(health);
  }
  // One warning when the fallback starts, and again only after it has stopped.
  if (fallback && !inPlaceWarned) {
    log::Warn("cannot create files in spool directory {}, rewriting the spool files in place",
              spoolDirectory);
  }
  inPlaceWarned = fallback;
  return written;
}

Result chainMonitoring::writeMetricsAndStats(std::chrono::system_clock::time_point now,
                                             bool& fallback) {
  auto metrics = SpoolFile::Open(GetSpoolFile());
  if (!metrics) return std::unexpected(metrics.error());
  auto stats = SpoolFile::Open(GetStatsSpoolFile());
  if (!stats) return std::unexpected(stats.error());
  fallback = metrics->way() == SpoolFile::Way::InPlaceFallback ||
             stats->way() == SpoolFile::Way::InPlaceFallback;

  // The whole file in one write: a pass costs two system calls, not one per line.
  std::string text = "<<<qd_generic_metrics>>>\n";
  appendLine(text, Timestamp{"Current_DateTime", "DateTime", now});
  {
    // Held over the whole text, so that a pass never shows a half-made update.
    std::lock_guard lock{variableLock};
    for (const auto& variable : spoolVariables)
      appendLine(text, *variable);
  }
  // The lock is already released, so a slow disk does not hold up updates. Neither file is
  // committed until both writes have succeeded.
  if (util::WriteAll(metrics->fd(), text) != 0 ||
      util::WriteAll(stats->fd(), "<<<stats>>>\nFORMAT=MLF1\n") != 0) {
    return failure(kWriteError);
  }
  if (auto committed = metrics->commit(); !committed) return committed;
  return stats->commit();
}

Result chainMonitoring::writeHealth(bool& fallback) {
  // Asked before the file is opened, so a source that throws leaves the file untouched.
  const std::string text = healthSource();
  auto health = SpoolFile::Open(GetHealthSpoolFile());
  if (!health) return std::unexpected(health.error());
  fallback = fallback || health->way() == SpoolFile::Way::InPlaceFallback;
  if (util::WriteAll(health->fd(), text) != 0) return failure(kWriteError);
  return health->commit();
}

Result chainMonitoring::writeLine(int outFile, const Variable& variable) const {
  std::string line;
  appendLine(line, variable);
  if (util::WriteAll(outFile, line) != 0) return failure(kWriteError);
  return {};
}

void chainMonitoring::appendLine(std::string& text, const Variable& variable) const {
  AppendPadded(text, applicationName, kApplicationWidth);
  text += ' ';
  text += variable.Serialize();
  text += '\n';
}

Variable* chainMonitoring::findVariableByName(const std::string& itemName,
                                              const std::string& subItemName) const {
  // The key must equal what GetName returns, since append files variables under that. An empty
  // sub-item keeps its comma: "load" is looked up as "load,". The caller holds variableLock.
  const auto found = byName.find(fmt::format("{},{}", itemName, subItemName));
  return found == byName.end() ? nullptr : found->second;
}

void chainMonitoring::append(std::unique_ptr<Variable> variable) {
  // Everything that can throw comes first, so a failure changes nothing.
  std::string name = variable->GetName();
  // With room reserved, the push_back below cannot throw and leave byName pointing at a destroyed
  // variable. The room asked for doubles from 16, so adding many variables seldom moves the
  // vector.
  if (spoolVariables.size() == spoolVariables.capacity()) {
    spoolVariables.reserve(std::max<std::size_t>(16, 2 * spoolVariables.capacity()));
  }
  // The pointer stays valid when the vector grows, because only the unique_ptrs move. If
  // AddVariable brings a name a second time, both variables are written, but lookups and updates
  // reach the first.
  byName.try_emplace(std::move(name), variable.get());
  spoolVariables.push_back(std::move(variable));
}

std::chrono::seconds WriterInterval(std::int64_t intervalInSec) noexcept {
  if (intervalInSec <= 0) return kDefaultInterval;
  return std::min(std::chrono::seconds{intervalInSec}, util::kLongestWait);
}

std::chrono::seconds ApplyConfig(chainMonitoring& registry, const ChainMonitoringConfig& config) {
  if (!config.SpoolDirectory.empty() && !registry.SetSpoolDirectory(config.SpoolDirectory)) {
    // Kept going with the default, but a typo must not send the data elsewhere unnoticed.
    log::Warn("chainmonitoring spool directory {} doesn't exist, using {}", config.SpoolDirectory,
              registry.SpoolDirectory());
  }
  // Zero takes the default without a warning; only a negative value is reported.
  if (config.Interval < 0) {
    log::Warn("chainmonitoring interval_in_sec {} is negative, using {} seconds", config.Interval,
              kDefaultInterval.count());
  }
  return WriterInterval(config.Interval);
}

std::jthread StartWriter(chainMonitoring& registry, std::chrono::milliseconds interval) {
  // The registry is captured by reference and must outlive the thread. Destroying the returned
  // jthread requests the stop that ends the wait in Start, then joins.
  return std::jthread{[&registry, interval](std::stop_token stop) {
    util::NameThisThread("spool-writer");
    registry.Start(interval, std::move(stop));
  }};
}

}  // namespace quillon::chainmonitoring

#include "chainmonitoring/chainmonitoring.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <utility>

#include "chainmonitoring/string.hpp"
#include "chainmonitoring/timestamp.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/thread_name.hpp"
#include "util/wait.hpp"

namespace quillon::chainmonitoring {

namespace {

constexpr std::string_view kOpenError = "failed to open spool file";
constexpr std::string_view kWriteError = "failed to write line to spoolfile";
constexpr std::string_view kSerializeFailed = "failed to serialize chainmonitoring data";

Result failure(std::string_view text) {
  return std::unexpected(std::string{text});
}

// Resolves repeated slashes, "." and ".." on the text alone, never asking the
// file system: a ".." after a symbolic link still removes the link's name.
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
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
  if (parts.empty()) return rooted ? "/" : ".";
  return fmt::format("{}{}", rooted ? "/" : "", fmt::join(parts, "/"));
}

std::string joinPath(std::string_view directory, std::string_view name) {
  if (directory.empty()) return cleanPath(name);
  return cleanPath(fmt::format("{}/{}", directory, name));
}

// A spool file in the making. Normally written under a dot name beside its
// target (the agent skips dot files) and renamed over the target on commit(),
// so a reader never sees a half-written file; dropped uncommitted, the
// temporary is removed. Two cases are written in place instead: a target that
// is a symbolic link (replacing it would leave the link's target stale), and a
// directory that does not let us create files where we may still write the
// files themselves (files made for the service by someone else).
class SpoolFile {
 public:
  enum class Way { Replace, InPlace, InPlaceFallback };

  static std::expected<SpoolFile, std::string> Open(std::string target) {
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return inPlace(std::move(target), Way::InPlace);
    }
    const auto slash = target.rfind('/');
    const auto base = slash == std::string::npos ? 0 : slash + 1;
    std::string path = fmt::format("{}.{}.tmp", target.substr(0, base), target.substr(base));
    // One name per target, so a leftover of a crashed pass is reused, not piled up.
    // A leftover we may not remove means the directory refuses us as well.
    const bool stuckLeftover = ::unlink(path.c_str()) != 0 && (errno == EACCES || errno == EPERM);
    // O_EXCL: the kernel applies the umask to the new file's 0755, and never
    // follows a link someone put in its place.
    util::Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755)};
    if (!fd) {
      if (errno == EACCES || errno == EPERM || (errno == EEXIST && stuckLeftover)) {
        return inPlace(std::move(target), Way::InPlaceFallback);
      }
      return std::unexpected(std::string{kOpenError});
    }
    SpoolFile file{std::move(target), std::move(path), std::move(fd), Way::Replace};
    // Rewriting in place kept a file's permissions; the replacement keeps them too.
    struct stat old {};
    if (::stat(file.target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      // Owner and group as well, where we may; an unprivileged writer keeps its own.
      (void)!::fchown(file.fd(), old.st_uid, old.st_gid);
      if (::fchmod(file.fd(), old.st_mode & 07777) != 0) {
        return std::unexpected(std::string{kOpenError});
      }
    }
    return file;
  }

  SpoolFile(SpoolFile&& other) noexcept
      : target_(std::move(other.target_)),
        path_(std::exchange(other.path_, {})),
        fd_(std::move(other.fd_)),
        way_(other.way_) {}
  SpoolFile& operator=(SpoolFile&&) = delete;

  ~SpoolFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  Way way() const { return way_; }

  Result commit() {
    // Linux releases the descriptor even when close reports an error.
    if (fd_.close() != 0) return failure(kWriteError);
    if (way_ != Way::Replace) return {};
    // The file could not take the new content: to a reader that is a failed open.
    if (::rename(path_.c_str(), target_.c_str()) != 0) return failure(kOpenError);
    path_.clear();
    return {};
  }

 private:
  SpoolFile(std::string target, std::string path, util::Fd fd, Way way)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)), way_(way) {}

  // Through a link as an ordinary open would; mode and owner stay the file's own.
  static std::expected<SpoolFile, std::string> inPlace(std::string target, Way way) {
    util::Fd fd{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
    if (!fd) return std::unexpected(std::string{kOpenError});
    return SpoolFile{std::move(target), {}, std::move(fd), way};
  }

  std::string target_;
  std::string path_;  // the temporary; empty in place or once renamed
  util::Fd fd_;
  Way way_;
};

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
  interval = std::min<std::chrono::milliseconds>(interval, util::kLongestWait);
  std::mutex mutex;
  std::condition_variable_any stopped;  // woken only by the stop token
  for (;;) {
    {
      const notify::Step step{notify::Task::Spool};
      writePass(*this);
    }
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
    if (auto* string = dynamic_cast<String*>(found)) string->Value = value;
    return;
  }
  log::Debug("Adding name chain monitoring string var for {},{}", itemName, subItemName);
  append(NewString(itemName, subItemName, value));
}

void chainMonitoring::UpdateStrings(std::span<StringUpdate> updates) {
  std::lock_guard lock{variableLock};
  std::string itemName;
  for (StringUpdate& update : updates) {
    if (!update.Resolved) {
      itemName.assign(update.Name);
      if (auto* found = findVariableByName(itemName, {})) {
        update.Slot = dynamic_cast<String*>(found);
      } else {
        log::Debug("Adding name chain monitoring string var for {},{}", itemName, "");
        auto string = NewString(itemName, {}, std::string{update.Value});
        update.Slot = string.get();
        append(std::move(string));
      }
      update.Resolved = true;
    }
    // Most values are as the last report left them: no copy then.
    if (update.Slot != nullptr && update.Slot->Value != update.Value)
      update.Slot->Value.assign(update.Value);
  }
}

std::optional<std::string> chainMonitoring::LookupString(const std::string& itemName,
                                                         const std::string& subItemName) const {
  std::lock_guard lock{variableLock};
  const auto* string = dynamic_cast<const String*>(findVariableByName(itemName, subItemName));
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

Result chainMonitoring::serialize(std::chrono::system_clock::time_point now) {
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

  if (util::WriteAll(metrics->fd(), "<<<qd_generic_metrics>>>\n") != 0 ||
      util::WriteAll(stats->fd(), "<<<stats>>>\nFORMAT=MLF1\n") != 0) {
    return failure(kWriteError);
  }
  if (auto line = writeLine(metrics->fd(), Timestamp{"Current_DateTime", "DateTime", now}); !line) {
    return line;
  }
  {
    // Held over the writes too, so that a pass never shows a half-made update.
    std::lock_guard lock{variableLock};
    for (const auto& variable : spoolVariables) {
      if (auto line = writeLine(metrics->fd(), *variable); !line) return line;
    }
  }
  if (auto committed = metrics->commit(); !committed) return committed;
  return stats->commit();
}

Result chainMonitoring::writeHealth(bool& fallback) {
  const std::string text = healthSource();
  auto health = SpoolFile::Open(GetHealthSpoolFile());
  if (!health) return std::unexpected(health.error());
  fallback = fallback || health->way() == SpoolFile::Way::InPlaceFallback;
  if (util::WriteAll(health->fd(), text) != 0) return failure(kWriteError);
  return health->commit();
}

Result chainMonitoring::writeLine(int outFile, const Variable& variable) const {
  const std::string line = fmt::format("{:<8} {}\n", applicationName, variable.Serialize());
  if (util::WriteAll(outFile, line) != 0) return failure(kWriteError);
  return {};
}

Variable* chainMonitoring::findVariableByName(const std::string& itemName,
                                              const std::string& subItemName) const {
  const auto found = byName.find(fmt::format("{},{}", itemName, subItemName));
  return found == byName.end() ? nullptr : found->second;
}

void chainMonitoring::append(std::unique_ptr<Variable> variable) {
  // Everything that can throw comes first, so a failure changes nothing.
  std::string name = variable->GetName();
  if (spoolVariables.size() == spoolVariables.capacity()) {
    spoolVariables.reserve(std::max<std::size_t>(16, 2 * spoolVariables.capacity()));
  }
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
  if (config.Interval < 0) {
    log::Warn("chainmonitoring interval_in_sec {} is negative, using {} seconds", config.Interval,
              kDefaultInterval.count());
  }
  return WriterInterval(config.Interval);
}

std::jthread StartWriter(chainMonitoring& registry, std::chrono::milliseconds interval) {
  return std::jthread{[&registry, interval](std::stop_token stop) {
    util::NameThisThread("spool-writer");
    registry.Start(interval, std::move(stop));
  }};
}

}  // namespace quillon::chainmonitoring

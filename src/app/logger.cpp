#include "app/logger.hpp"

#include <chrono>
#include <limits>

#include "log/rotating_file.hpp"
#include "log/setup.hpp"

namespace quillon::app {

namespace {
constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr std::int64_t kDefaultSizeLimitMb = 5;
constexpr std::int64_t kZeroSizeLimitMb = 100;
constexpr int kMaxBackups = 3;
constexpr std::chrono::hours kMaxBackupAge{24};
}  // namespace

std::int64_t LogFileSizeLimitBytes(std::optional<std::int64_t> sizeLimitMb) {
  std::int64_t mb = sizeLimitMb.value_or(kDefaultSizeLimitMb);
  if (mb == 0) mb = kZeroSizeLimitMb;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (mb > kMax / kMegabyte) return kMax;
  if (mb < kMin / kMegabyte) return kMin;
  return mb * kMegabyte;
}

void initLogger(const LoggingConfig& config) {
  // Still the start-up state here, so this warning reaches standard error.
  auto level = log::ParseLevel(config.DefaultLevel);
  if (!level) {
    log::Warn("failed to parse default loglevel {}, using info level", config.DefaultLevel);
    level = log::Level::Info;
  }
  log::DiscardPrimaryOutput();
  log::SetLevel(*level);
  log::SetPrimaryForm(log::LineForm::Text);
  configureStdoutLevel(config.StdoutLevel);
  if (config.LogFiles) {
    for (const LogFile& logFile : *config.LogFiles)
      addLogFile(logFile, *level);
  }
}

void configureStdoutLevel(const std::string& levelString) {
  auto threshold = log::ParseLevel(levelString);
  if (!threshold) {
    // No sink exists yet and the primary output discards: write it to
    // standard error directly, so a mistyped level does not go unseen.
    log::WarnOnStandardError(
        fmt::format("failed to parse stdout loglevel {}, using error level", levelString));
    threshold = log::Level::Error;
  }
  log::AttachSink(log::MakeStdoutSink(*threshold));
}

void addLogFile(const LogFile& logFile, log::Level logLevel) {
  log::Level threshold = logLevel;
  if (logFile.LevelFilter) {
    if (auto filter = log::ParseLevel(*logFile.LevelFilter)) {
      threshold = *filter;
    } else {
      // Reaches the sinks attached so far, never this entry's own file.
      log::Warn("failed to parse loglevel {} for {}", *logFile.LevelFilter, logFile.Filename);
    }
  }
  log::RotatingFileOptions options;
  options.filename = logFile.Filename;
  options.maxSizeBytes = LogFileSizeLimitBytes(logFile.SizeLimit);
  options.maxBackups = kMaxBackups;
  options.maxAge = kMaxBackupAge;
  log::AttachSink(log::Sink::ToFile(threshold, std::move(options)));
}

}  // namespace quillon::app

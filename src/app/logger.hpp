#pragma once
// Set-up of the process-wide logger from the `logging` block of the configuration.

#include <string>

#include "app/config.hpp"
#include "log/log.hpp"

namespace quillon::app {

// Sets the level gate, silences the start-up output on standard error and
// attaches the standard-output sink, then one file sink per `log_files`
// entry. Never fails: a bad level name becomes a warning and a fallback.
// Call once, before other threads start.
void initLogger(const LoggingConfig& config);

// Attaches the standard-output sink with the threshold `levelString`
// (error when that is no level name).
void configureStdoutLevel(const std::string& levelString);

// Attaches one file sink for `logFile`; `logLevel` is the logger's level,
// taken when the entry has no valid `level_filter`.
void addLogFile(const LogFile& logFile, log::Level logLevel);

// The byte limit of a log file of `sizeLimitMb` megabytes (5 when absent; 0
// stands for 100). Saturates instead of overflowing.
std::int64_t LogFileSizeLimitBytes(std::optional<std::int64_t> sizeLimitMb);

}  // namespace quillon::app

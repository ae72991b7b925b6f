#pragma once
// The configuration file, decoded strictly once at start and never changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chainmonitoring/config.hpp"
#include "morvel/link_settings.hpp"
#include "outage/config.hpp"

namespace quillon::app {

struct LogFile {
  std::string Filename;                    // filename
  std::optional<std::string> LevelFilter;  // level_filter; absent is not empty
  std::optional<std::int64_t> SizeLimit;   // size_limit_in_mb; absent means 5
};

struct LoggingConfig {
  std::string DefaultLevel;                           // default_level
  std::string StdoutLevel;                            // stdout_level
  std::optional<std::vector<app::LogFile>> LogFiles;  // log_files
};

struct ServiceConfig {
  app::LoggingConfig LoggingConfig;                              // logging
  chainmonitoring::ChainMonitoringConfig ChainMonitoringConfig;  // chain_monitoring
  std::int64_t NvrSwvPort = 0;                                   // port_swv
  std::int64_t NvrDiagPort = 0;                                  // port_diag
  std::int64_t Timeout = 0;                                      // timeout_in_seconds
  std::int64_t HoldDown = 0;                                     // hold_down_in_seconds
  std::string Endpoint;                                          // mv_endpoint
  morvel::TlsSettings Tls;                                       // mv_tls
  morvel::ContentEncoding ContentEncoding{};                     // mv_content_encoding
  std::vector<morvel::RequestHeader> Headers;                    // mv_headers
  std::optional<outage::JournalConfig> OutageJournal;            // mv_outage_journal
};

// Strictly decodes the text of a configuration file: the syntax error, or
// "invalid configuration:" and every problem on a line of its own.
std::expected<ServiceConfig, std::string> DecodeConfig(const std::string& content);

// Reads and strictly decodes `filename`. The error text is the reading error,
// or "in file \"<path>\": <decoder errors>".
std::expected<ServiceConfig, std::string> readConfig(const std::string& filename);

}  // namespace quillon::app

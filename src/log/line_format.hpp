#pragma once
// The three line forms of a log record. They keep no state between records
// and are safe to call from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace quillon::log {

// One record as the sinks see it; the texts belong to the caller.
struct Record {
  Level level;
  std::string_view message;
  std::optional<std::string_view> error;  // the `error` field, if any
  std::string_view time;                  // FormatTimestamp of the record's time
  std::chrono::seconds uptime;            // since the process started; terminal form only
};

enum class LineForm { Text, Terminal, Json };

// RFC 3339 with whole seconds in the process's local zone, "Z" for a zero offset:
// 2024-03-05T14:07:09+01:00. Reads the zone as tzset() last set it.
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

// time="…" level=… msg=… error=…, values bare or quoted, then a line feed.
void AppendTextLine(std::string& out, const Record& record);
// Coloured tag, [uptime], padded message, coloured field keys; no time.
void AppendTerminalLine(std::string& out, const Record& record);
// {"error":…,"level":…,"msg":…,"time":…} and a line feed.
void AppendJsonLine(std::string& out, const Record& record);

void AppendLine(std::string& out, LineForm form, const Record& record);

}  // namespace quillon::log

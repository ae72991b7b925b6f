#pragma once
// Report bodies as text: read back into the records, and laid out for people.

#include <expected>
#include <string>
#include <string_view>

#include "morvel/device_status.hpp"

namespace quillon::tools {

// Reads a report body into its records. Keys that are missing keep the
// record's defaults; a value of the wrong kind, unknown structure or text that
// is no JSON is an error. A property value that is no text keeps its JSON text.
std::expected<morvel::DeviceStatus, std::string> ParseReport(std::string_view body);

// The same JSON with line breaks and two-blank indents; empty arrays and
// objects stay on one line. Strings are copied byte for byte.
std::string PrettyJson(std::string_view json);

}  // namespace quillon::tools

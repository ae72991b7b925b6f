// The log file's backup-name parser on arbitrary names, and its round trip
// with the stamp formatter.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "log/backup_name.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

// Every instant a stamp can show: 0000-01-01T00-00-00.000 to 9999-12-31T23-59-59.999.
constexpr auto kFirst = log::Millis{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}};
constexpr auto kAfterLast = log::Millis{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}};

bool isStampShape(std::string_view s) {
  constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? s[i] < '0' || s[i] > '9' : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

// The input is "<prefix>\n<ext>\n<name>"; missing parts are empty. Its first
// eight bytes also give an instant for the formatter's round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (size >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    const auto span = static_cast<std::uint64_t>((kAfterLast - kFirst).count());
    const log::Millis when = kFirst + std::chrono::milliseconds{raw % span};
    const std::string stamp = log::FormatStamp(when);
    Check(isStampShape(stamp), "a stamp has the stamp's shape", stamp);
    const auto parsed = log::ParseBackupName("app." + stamp + ".log", "app.", ".log");
    Check(parsed && parsed->time == when, "a formatted stamp parses back to its instant", stamp);
    const auto gz = log::ParseBackupName("app." + stamp + ".log.gz", "app.", ".log");
    Check(gz && gz->time == when && gz->name == "app." + stamp + ".log",
          "a compressed backup names its uncompressed file", stamp);
  }

  const std::size_t first = std::min(input.find('\n'), input.size());
  const std::string_view prefix = input.substr(0, first);
  std::string_view rest = input.substr(std::min(first + 1, input.size()));
  const std::size_t second = std::min(rest.find('\n'), rest.size());
  const std::string_view ext = rest.substr(0, second);
  const std::string name{rest.substr(std::min(second + 1, rest.size()))};

  const auto backup = log::ParseBackupName(name, prefix, ext);
  if (!backup) return 0;
  // What it accepts is exactly prefix, stamp, ext and perhaps ".gz".
  Check(name == backup->name || name == backup->name + ".gz", "name kept, less a .gz", name);
  Check(backup->name.starts_with(prefix) && backup->name.ends_with(ext), "prefix and ext", name);
  Check(backup->name.size() == prefix.size() + 23 + ext.size(), "nothing else", name);
  const std::string_view stamp = std::string_view{backup->name}.substr(prefix.size(), 23);
  Check(backup->time >= kFirst && backup->time < kAfterLast, "time within the stamp's range", name);
  Check(log::FormatStamp(backup->time) == stamp, "the stamp is the formatted time", name);
  return 0;
}

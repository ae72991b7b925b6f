/*
 * Turns a rotation time into the fixed-width UTC stamp of a backup's name, and reads a directory
 * entry's name back into its time. The two directions must mirror each other: change a separator
 * or a width in one alone and backups already made are no longer recognised. Parsing checks the
 * prefix first, then the compression suffix and extension, and the stamp last.
 */
#include "log/backup_name.hpp"

#include <fmt/format.h>

namespace quillon::log {

namespace {

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr std::size_t kStampLength = std::string_view{"2024-03-05T14-07-09.123"}.size();

}  // namespace

std::string FormatStamp(Millis when) {
  // floor, unlike a truncating cast, keeps the time of day non-negative for times before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{when - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

namespace {

// Exactly "YYYY-MM-DDTHH-MM-SS.mmm" with a real date and time of day.
std::optional<Millis> parseStamp(std::string_view text) {
  if (text.size() != kStampLength) return std::nullopt;
  // Checked before any number is read, so number() below can use fixed positions and subtract '0'
  // without tests of its own.
  constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i)
      value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year{number(0, 4)},
                                         std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                         std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  const int hours = number(11, 2);
  const int minutes = number(14, 2);
  const int seconds = number(17, 2);
  // ok() turns away dates such as 2023-02-29. Three digits cannot exceed 999, so the milliseconds
  // need no test.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return Millis{std::chrono::sys_days{date}} + std::chrono::hours{hours} +
         std::chrono::minutes{minutes} + std::chrono::seconds{seconds} +
         std::chrono::milliseconds{number(20, 3)};
}

}  // namespace

std::optional<BackupName> ParseBackupName(std::string name, std::string_view prefix,
                                          std::string_view ext) {
  // The length test also keeps both substr calls below in range.
  if (name.size() < prefix.size() + kStampLength || !name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view{name}.substr(prefix.size() + kStampLength);
  // With ext ".log", "app-<stamp>.log.gz" is cut to "app-<stamp>.log"; with ext ".gz" that ending
  // is the extension itself and stays.
  if (rest.ends_with(kCompressedSuffix) && rest != ext) {
    rest.remove_suffix(kCompressedSuffix.size());
    name.resize(name.size() - kCompressedSuffix.size());
  }
  if (rest != ext) return std::nullopt;
  const auto time = parseStamp(std::string_view{name}.substr(prefix.size(), kStampLength));
  if (!time) return std::nullopt;
  return BackupName{*time, std::move(name)};
}

}  // namespace quillon::log

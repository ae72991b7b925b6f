/*
 * Derives the health file's name from the writer's interval and clears the spool directory of
 * health files that the same service left under other names. Both sides share one name form, so a
 * change to the suffix in HealthFileName must be matched in isHealthFileName, or old files stay
 * behind.
 */
#include "chainmonitoring/health_file.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/io.hpp"

namespace quillon::chainmonitoring {

namespace {

constexpr std::chrono::seconds kMinimumAge{60};
constexpr int kIntervalsToStale = 3;

// Digits, if any, then exactly "<service>_health.txt".
bool isHealthFileName(std::string_view name, std::string_view serviceName) {
  // With no leading digit this is empty, and the bare name still matches.
  const std::string_view digits = name.substr(0, name.find_first_not_of("0123456789"));
  name.remove_prefix(digits.size());
  // The equal size rules out extra text between the two parts, such as "quillon_old_health.txt".
  return name.size() == serviceName.size() + std::string_view{"_health.txt"}.size() &&
         name.starts_with(serviceName) && name.ends_with("_health.txt");
}

}  // namespace

std::string HealthFileName(std::string_view serviceName, std::chrono::seconds interval) {
  // A 5 s interval gives 15, raised to 60; a 30 s interval gives 90.
  const auto age = std::max(kMinimumAge, kIntervalsToStale * interval);
  return fmt::format("{}{}_health.txt", age.count(), serviceName);
}

void RemoveOtherHealthFiles(const std::string& directory, std::string_view serviceName,
                            std::string_view keep) noexcept {
  namespace fs = std::filesystem;
  try {
    std::error_code ec;
    for (fs::directory_iterator it{directory, ec}, end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == keep || !isHealthFileName(name, serviceName)) continue;
      std::error_code typeError;
      // symlink_status doesn't follow links, so a link to a directory is itself removed.
      if (it->symlink_status(typeError).type() == fs::file_type::directory) continue;
      std::error_code removeError;
      // A file already gone returns false without an error and isn't logged.
      if (!fs::remove(it->path(), removeError) && removeError) {
        log::ErrorWith(util::ErrnoText(removeError.value()), "cannot remove the old health file {}",
                       it->path().string());
      }
    }
  } catch (const std::exception& e) {
    log::ErrorWith(e.what(), "cannot remove the old health files in {}", directory);
  }
}

}  // namespace quillon::chainmonitoring

#include "morvel/timeformat.hpp"

#include <fmt/format.h>

namespace quillon::morvel {

std::string ToMVTimestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // floor, not a cast: before 1970 a cast would round towards the epoch.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{floor<milliseconds>(instant - day)};
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

}  // namespace quillon::morvel

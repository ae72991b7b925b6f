#include "morvel/timeformat.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillon::morvel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ToMVTimestamp, UtcWithMillisecondsCut) {
  struct Case {
    system_clock::time_point instant;
    const char* text;
  };
  const sys_days march5 = 2024y / March / 5;
  const Case cases[] = {
      {march5 + 7h + 8min + 9s + 12999900ns, "2024-03-05T07:08:09.012Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      // Cut, never rounded into the next second, minute, day or year.
      {sys_days{2000y / January / 1} - 1ns, "1999-12-31T23:59:59.999Z"},
      // Before 1970 the cut goes down too, not towards the epoch.
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999Z"},
      {sys_days{2024y / February / 29} + 23h + 59min, "2024-02-29T23:59:00.000Z"},
      {sys_days{1900y / January / 2} + 1ms, "1900-01-02T00:00:00.001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToMVTimestamp(c.instant), c.text);
  }
}

// Sets TZ for one test and puts the previous value back.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(ToMVTimestamp, IgnoresTheLocalZone) {
  const LocalZone zone{"UTC-1"};  // POSIX sign: one hour east of UTC
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 1;
  local.tm_min = 30;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  // 00:30 local is 23:30 UTC the day before: the zone is really in effect.
  ASSERT_EQ(system_clock::from_time_t(t), sys_days{2023y / December / 31} + 23h + 30min);
  EXPECT_EQ(ToMVTimestamp(system_clock::from_time_t(t) + 999500us), "2023-12-31T23:30:00.999Z");
}

}  // namespace
}  // namespace quillon::morvel

#include "morvel/timeformat.hpp"

#include <type_traits>

namespace quillon::morvel {

namespace {

// `width` decimal digits of `value` (which has no more) at `at`.
char* digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

std::string ToMVTimestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // floor, not a cast: before 1970 a cast would round towards the epoch.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{floor<milliseconds>(instant - day)};
  // Every report takes one, so it is written by hand. Nanoseconds in 64 bits
  // reach from 1677 to 2262: the year always has four digits.
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  const auto month = static_cast<unsigned>(date.month());
  const auto dayOfMonth = static_cast<unsigned>(date.day());
  const auto hours = static_cast<unsigned>(time.hours().count());
  const auto minutes = static_cast<unsigned>(time.minutes().count());
  const auto seconds = static_cast<unsigned>(time.seconds().count());
  const auto millis = static_cast<unsigned>(time.subseconds().count());
  char text[24];
  char* at = digits(text, year, 4);
  *at++ = '-';
  at = digits(at, month, 2);
  *at++ = '-';
  at = digits(at, dayOfMonth, 2);
  *at++ = 'T';
  at = digits(at, hours, 2);
  *at++ = ':';
  at = digits(at, minutes, 2);
  *at++ = ':';
  at = digits(at, seconds, 2);
  *at++ = '.';
  at = digits(at, millis, 3);
  *at++ = 'Z';
  return std::string(text, at);
}

}  // namespace quillon::morvel

/*
 * Compares two strings pairwise with A-Z folded to lower case; strings of different length are
 * never equal.
 */
#include "util/no_case.hpp"

#include <algorithm>

namespace quillon::util {

namespace {

char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace quillon::util

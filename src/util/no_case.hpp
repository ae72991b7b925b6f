#pragma once
// Comparing protocol words (schemes, header names) that ignore ASCII case.

#include <string_view>

namespace quillon::util {

// True when `a` and `b` differ at most in the case of ASCII letters; other
// bytes compare as they are, whatever the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;

}  // namespace quillon::util

#pragma once
// Which characters a quoted log value shows as themselves.

namespace quillon::util {

// True for letters, marks, numbers, punctuation and symbols of any script and
// for the ASCII blank; false for other spaces, controls, format characters,
// private-use, surrogate and unassigned code points.
bool IsPrintable(char32_t code) noexcept;

}  // namespace quillon::util

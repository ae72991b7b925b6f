/*
 * Builds the two kinds of Text: one that owns a shared copy of its characters, and one that only
 * views characters kept alive elsewhere.
 */
#include "morvel/text.hpp"

#include <cstring>
#include <ostream>

#include "util/json_string.hpp"

namespace quillon::morvel {

Text::Text(std::string_view text) {
  if (text.empty()) return;
  // One allocation holds the count and the characters.
  auto chars = std::make_shared_for_overwrite<char[]>(text.size());
  std::memcpy(chars.get(), text.data(), text.size());
  view_ = std::string_view{chars.get(), text.size()};
  // Moving the pointer leaves the array in place, so view_ stays valid.
  owner_ = std::move(chars);
}

Text Text::Static(std::string_view text) noexcept {
  Text t;
  t.view_ = text;
  t.jsonPlain_ = util::IsJsonPlain(text);
  return t;
}

std::ostream& operator<<(std::ostream& out, const Text& text) {
  return out << text.view();
}

}  // namespace quillon::morvel

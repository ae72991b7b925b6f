#pragma once
// Text of a report that is mostly not its own: a property name from a table
// that lives as long as the process, or a time text shared by every property
// of one report. Copies share; nothing is copied character by character after
// the first construction.

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace quillon::morvel {

class Text {
 public:
  Text() = default;
  // Text of its own, copied once; copies of the Text share it.
  Text(const char* text) : Text(std::string_view{text}) {}
  Text(const std::string& text) : Text(std::string_view{text}) {}
  explicit Text(std::string_view text);

  // Text that outlives every report made with it (a static table); never
  // copied. Looks at each character once, so that the body writer need not:
  // keep such Texts in the table rather than making them for each report.
  static Text Static(std::string_view text) noexcept;

  // Whether a JSON string holds it as it stands (known of static text only).
  bool jsonPlain() const noexcept { return jsonPlain_; }

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }
  // Lets code that keeps names as strings go on doing so.
  operator std::string() const { return std::string{view_}; }
  std::string str() const { return std::string{view_}; }
  const char* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view_ == b.view_; }
  template <typename S>
  requires(!std::same_as<S, Text> && std::convertible_to<const S&, std::string_view>) friend bool
  operator==(const Text& a, const S& b) noexcept {
    return a.view_ == std::string_view{b};
  }

 private:
  std::string_view view_;
  std::shared_ptr<const char[]> owner_;  // null for static text
  bool jsonPlain_ = false;
};

std::ostream& operator<<(std::ostream& out, const Text& text);

}  // namespace quillon::morvel

template <>
struct fmt::formatter<quillon::morvel::Text> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const quillon::morvel::Text& text, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view{text.data(), text.size()},
                                                    ctx);
  }
};

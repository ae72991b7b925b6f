/*
 * Splits a command line into names and values and converts values to numbers. ParseOptions checks
 * names against the caller's table but leaves values as text, so format and range are checked when
 * the caller passes them to ParseInteger or ParseSeconds. The first error ends the parse without
 * partial results.
 */
#include "common/options.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quillon::tools {

std::expected<std::vector<Option>, std::string> ParseOptions(std::span<char* const> args,
                                                             std::span<const OptionDef> known) {
  std::vector<Option> options;
  // Index 0 is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i] ? args[i] : "";
    if (arg.size() < 2 || arg[0] != '-' || arg == "--")
      return std::unexpected(fmt::format("unexpected argument \"{}\"", arg));
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Tells a missing value from an empty one: -name= gives an empty string, while without '=' the
    // next argument is taken.
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") {
      options.push_back({"help", ""});
      continue;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& s : known)
      if (s.name == name) def = &s;
    if (!def) return std::unexpected(fmt::format("unknown option {}", arg));
    if (!def->takesValue) {
      if (value) return std::unexpected(fmt::format("option -{} takes no value", name));
      options.push_back({std::string{name}, ""});
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size())
        return std::unexpected(fmt::format("option -{} needs a value", name));
      // The next argument is taken as it is, even with a leading dash, so -5 can be a value.
      value = args[++i] ? args[i] : "";
    }
    options.push_back({std::string{name}, std::string{*value}});
  }
  return options;
}

std::expected<long long, std::string> ParseInteger(std::string_view text, long long min,
                                                   long long max) {
  long long value = 0;
  // from_chars skips no blanks and takes no plus sign, and the end test rejects "12x". A number
  // too large for long long is reported in ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
    return std::unexpected(fmt::format("\"{}\" is no whole number from {} to {}", text, min, max));
  return value;
}

std::expected<double, std::string> ParseSeconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // NaN needs its own test because NaN < 0 is false.
  if (ec != std::errc{} || end != text.data() + text.size() || std::isnan(value) || value < 0)
    return std::unexpected(fmt::format("\"{}\" is no number of seconds", text));
  return value;
}

}  // namespace quillon::tools

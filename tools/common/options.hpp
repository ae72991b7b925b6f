#pragma once
// Command lines of the tools, in the service's style: an option has one or two
// leading dashes and its value after '=' or as the next argument.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::tools {

struct OptionDef {
  std::string_view name;
  bool takesValue;
};

struct Option {
  std::string name;
  std::string value;  // empty for an option without value
};

// The options of `args` (as main receives them) in command-line order,
// repeats kept. "-h", "-help" and "--help" give the option "help". An unknown
// option, a missing value or any argument that is no option is an error.
std::expected<std::vector<Option>, std::string> ParseOptions(std::span<char* const> args,
                                                             std::span<const OptionDef> known);

// A whole decimal number in [min, max].
std::expected<long long, std::string> ParseInteger(std::string_view text, long long min,
                                                   long long max);
// Seconds, with a fraction or "inf", not negative.
std::expected<double, std::string> ParseSeconds(std::string_view text);

}  // namespace quillon::tools

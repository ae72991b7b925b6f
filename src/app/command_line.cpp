/*
 * Walks the argument array from left to right and splits each option into its dashes, its name and
 * an optional value after the first '='. A help option returns at once, the switches take their
 * value through boolFlag, and only config may take the following argument as its value. The first
 * malformed or unknown option ends the walk with an error text, so no half-filled result gets out.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>

namespace quillon::app {

namespace {

// A switch: bare, or with a value as the standard Go-like parsers take it.
std::expected<bool, std::string> boolFlag(std::string_view dashes, std::string_view name,
                                          bool hasValue, std::string_view value) {
  // Only a missing '=' counts as bare: "-version=" has an empty value, which is in neither list
  // and is refused.
  if (!hasValue) return true;
  for (const std::string_view on : {"1", "t", "T", "true", "TRUE", "True"})
    if (value == on) return true;
  for (const std::string_view off : {"0", "f", "F", "false", "FALSE", "False"})
    if (value == off) return false;
  return std::unexpected(fmt::format("invalid value \"{}\" for option {}{}", value, dashes, name));
}

}  // namespace

std::expected<CommandLine, std::string> ParseCommandLine(std::span<char* const> args) {
  CommandLine result;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i] ? args[i] : "";
    // A lone "-" conventionally means standard input: it is an argument, not an option.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;

    // A third dash stays at the front of the name and is refused below. "--config=/a=b" gives the
    // dashes "--", the name "config" and the value "/a=b".
    const std::string_view dashes = arg.substr(0, arg[1] == '-' ? 2 : 1);
    std::string_view name = arg.substr(dashes.size());
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(fmt::format("malformed option {}", arg));

    std::string_view value;
    const auto equals = name.find('=');
    const bool hasValue = equals != std::string_view::npos;
    if (hasValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    // Later arguments are not looked at, so a wrong option after -h goes unreported while one
    // before it is an error.
    if (name == "h" || name == "help") {
      result.HelpRequested = true;
      return result;
    }
    if (name == "check-config" || name == "version") {
      auto on = boolFlag(dashes, name, hasValue, value);
      if (!on) return std::unexpected(std::move(on.error()));
      (name == "version" ? result.VersionRequested : result.CheckConfig) = *on;
      continue;
    }
    if (name != "config") return std::unexpected(fmt::format("unknown option {}{}", dashes, name));

    // "-config=" has a value, an empty one, and so does not swallow the next argument.
    if (!hasValue) {
      // The next argument is the value even when it starts with a dash.
      if (i + 1 >= args.size())
        return std::unexpected(fmt::format("option {}config needs a value", dashes));
      value = args[++i] ? args[i] : "";
    }
    result.ConfigPath = value;  // a repeated option: the last one counts
  }
  return result;
}

std::string UsageText(std::string_view programName) {
  return fmt::format(
      "usage: {} [-config path] [-check-config] [-version]\n"
      "\n"
      "options:\n"
      "  -config text   path to the configuration file (default: {})\n"
      "  -check-config  check the configuration file and exit: 0 when usable, 1 when not\n"
      "  -version       print the version and exit\n"
      "  -h, -help      show this text and exit\n",
      programName, kDefaultConfigPath);
}

}  // namespace quillon::app

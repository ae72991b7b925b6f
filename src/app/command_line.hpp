#pragma once
// The command line: -config naming the configuration file, and the switches
// -check-config and -version.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillon::app {

inline constexpr std::string_view kDefaultConfigPath = "/etc/varn/quillon.yml";

struct CommandLine {
  std::string ConfigPath{kDefaultConfigPath};
  bool HelpRequested = false;     // -h or -help: print the usage and end with status 0
  bool CheckConfig = false;       // -check-config: check the configuration, start nothing
  bool VersionRequested = false;  // -version: print the version and end with status 0
};

// Parses `args` as main receives them (args[0] is the program name). The option
// may have one or two dashes, its value after '=' or as the next argument.
// Parsing stops at the first argument that is no option or after "--"; the rest
// is ignored. Pure: prints nothing and never ends the process. The error text
// is meant to be printed with UsageText.
std::expected<CommandLine, std::string> ParseCommandLine(std::span<char* const> args);

// The usage text, ending in a line feed.
std::string UsageText(std::string_view programName);

}  // namespace quillon::app

#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::app {
namespace {

std::expected<CommandLine, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillon");
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  return ParseCommandLine(argv);
}

enum class Want { Path, Help, Error };

struct Case {
  std::vector<std::string> args;
  Want want;
  std::string text;  // the path or the error text
};

TEST(CommandLine, Table) {
  const std::string def{kDefaultConfigPath};
  const Case cases[] = {
      {{}, Want::Path, def},
      {{"-config", "/a.yml"}, Want::Path, "/a.yml"},
      {{"--config", "/a.yml"}, Want::Path, "/a.yml"},
      {{"-config=/a.yml"}, Want::Path, "/a.yml"},
      {{"--config=/a.yml"}, Want::Path, "/a.yml"},
      {{"-config=a=b.yml"}, Want::Path, "a=b.yml"},
      {{"-config="}, Want::Path, ""},
      {{"-config", "relative/q.yml"}, Want::Path, "relative/q.yml"},
      // The next argument is the value, even when it looks like an option.
      {{"-config", "-h"}, Want::Path, "-h"},
      {{"-config", "/a", "--config", "/b"}, Want::Path, "/b"},
      // Parsing stops at the first non-option, at a lone "-" and after "--".
      {{"run", "-config", "/a"}, Want::Path, def},
      {{"-", "-config", "/a"}, Want::Path, def},
      {{"--", "-config", "/a"}, Want::Path, def},
      {{"-config", "/a", "--", "-bogus"}, Want::Path, "/a"},
      {{"-config=/a", "extra", "-bogus"}, Want::Path, "/a"},
      {{"-config", "/a", ""}, Want::Path, "/a"},
      {{"-h"}, Want::Help, ""},
      {{"-help"}, Want::Help, ""},
      {{"--h"}, Want::Help, ""},
      {{"--help"}, Want::Help, ""},
      {{"-h", "-bogus"}, Want::Help, ""},
      {{"-config", "/a", "-help"}, Want::Help, ""},
      {{"-bogus"}, Want::Error, "unknown option -bogus"},
      {{"--bogus=1"}, Want::Error, "unknown option --bogus"},
      {{"-Config", "/a"}, Want::Error, "unknown option -Config"},
      {{"-bogus", "-h"}, Want::Error, "unknown option -bogus"},
      {{"-config"}, Want::Error, "option -config needs a value"},
      {{"--config"}, Want::Error, "option --config needs a value"},
      {{"---config", "/a"}, Want::Error, "malformed option ---config"},
      {{"-=x"}, Want::Error, "malformed option -=x"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args)
      label += "[" + a + "]";
    SCOPED_TRACE(label);
    const auto got = parse(c.args);
    if (c.want == Want::Error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.text);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->HelpRequested, c.want == Want::Help);
    if (c.want == Want::Path) {
      EXPECT_EQ(got->ConfigPath, c.text);
    }
  }
}

TEST(CommandLine, EmptyArgumentListGivesTheDefault) {
  const auto got = ParseCommandLine({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ConfigPath, "/etc/varn/quillon.yml");
  EXPECT_FALSE(got->HelpRequested);
}

TEST(CommandLine, UsageNamesOptionKindDescriptionAndDefault) {
  EXPECT_EQ(UsageText("quillon"),
            "usage: quillon [-config path] [-check-config] [-version]\n"
            "\n"
            "options:\n"
            "  -config text   path to the configuration file (default: /etc/varn/quillon.yml)\n"
            "  -check-config  check the configuration file and exit: 0 when usable, 1 when not\n"
            "  -version       print the version and exit\n"
            "  -h, -help      show this text and exit\n");
}

struct SwitchCase {
  std::vector<std::string> args;
  bool check;
  bool version;
  std::string error;  // empty: parses
};

TEST(CommandLine, SwitchesTakeNoValueOrABoolean) {
  const SwitchCase cases[] = {
      {{"-check-config"}, true, false, ""},
      {{"--check-config", "-config", "/a"}, true, false, ""},
      {{"-version"}, false, true, ""},
      {{"-check-config", "-version"}, true, true, ""},
      {{"-check-config=true"}, true, false, ""},
      {{"-check-config=1"}, true, false, ""},
      {{"-check-config", "-check-config=false"}, false, false, ""},
      {{"-version=F"}, false, false, ""},
      // A bare switch never takes the next argument as its value.
      {{"-version", "false"}, false, true, ""},
      {{"-version=yes"}, false, false, "invalid value \"yes\" for option -version"},
      {{"--check-config="}, false, false, "invalid value \"\" for option --check-config"},
      {{"-checkconfig"}, false, false, "unknown option -checkconfig"},
  };
  for (const SwitchCase& c : cases) {
    std::string label;
    for (const std::string& a : c.args)
      label += "[" + a + "]";
    SCOPED_TRACE(label);
    const auto got = parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->CheckConfig, c.check);
    EXPECT_EQ(got->VersionRequested, c.version);
  }
}

}  // namespace
}  // namespace quillon::app

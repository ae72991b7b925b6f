#include "app/check_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace quillon::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A UDP port held on the wildcard address for the life of the object.
class HeldPort {
 public:
  // addr starts zeroed, so sin_port is 0 and bind lets the system pick an unused port; getsockname
  // then reads back which one, and it is kept in host order for config values and messages.
  HeldPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The user the checks run as, named as a reader of the findings would know it.
std::string runningUser() {
  if (const passwd* entry = ::getpwuid(::geteuid())) return entry->pw_name;
  return fmt::format("uid {}", ::geteuid());
}

class CheckConfigTest : public ::testing::Test {
 protected:
  CheckConfigTest() {
    std::filesystem::create_directories(dir_ / "spool");
    config.NvrDiagPort = testing::FreeUdpPort();
    config.NvrSwvPort = testing::FreeUdpPort();
    config.Timeout = 60;
    config.HoldDown = 1;
    config.Endpoint = "http://127.0.0.1:8080/api/devicestatus";
    config.LoggingConfig.DefaultLevel = "info";
    config.LoggingConfig.StdoutLevel = "warning";
    config.LoggingConfig.LogFiles.emplace();
    config.LoggingConfig.LogFiles->push_back({(dir_ / "log/quillon.log").string(), {}, {}});
    config.ChainMonitoringConfig.SpoolDirectory = (dir_ / "spool").string();
  }

  // Every finding as printed.
  std::vector<std::string> lines() const {
    // CheckConfig runs anew on each call, so a test can change config or identity and call again
    // to see the effect.
    std::vector<std::string> out;
    for (const Finding& f : CheckConfig(config, identity))
      out.push_back(FormatFinding(f));
    return out;
  }

  // The findings of one severity, as printed.
  std::vector<std::string> only(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

  testing::TempDir dir_;
  ServiceConfig config;
  // The type is lower case here yet accepted, and printed as KOLT48B.
  UnitIdentity identity{"kolt48b", "1234"};
};

TEST_F(CheckConfigTest, ProductionLikeConfigurationHasOnlyOkFindings) {
  const auto all = lines();
  // The count pins the set of findings: one that vanished would slip past the prefix test below.
  EXPECT_EQ(all.size(), 7u);
  for (const std::string& line : all)
    EXPECT_TRUE(line.starts_with("ok: ")) << line;
  EXPECT_THAT(all, ::testing::Contains("ok: unit KOLT48B 1234"));
  EXPECT_THAT(all, ::testing::Contains("ok: mv_endpoint http://127.0.0.1:8080/api/devicestatus"));
}

// One row: change spoils a setting in an otherwise good config, and problems lists the full lines
// expected from it.
struct ValueCase {
  std::string label;
  std::function<void(ServiceConfig&)> change;
  std::vector<std::string> problems;  // exactly these, in order
};

TEST_F(CheckConfigTest, ValuesStartUpCannotUseAreProblems) {
  const std::string spool = (dir_ / "spool").string();
  const std::string file = (dir_ / "file").string();
  const std::string user = runningUser();
  testing::WriteFile(file, "x");
  const ValueCase cases[] = {
      {"port too high",
       [](ServiceConfig& c) { c.NvrDiagPort = 65536; },
       {"problem: port_diag 65536 is outside 0 to 65535: the listener cannot be created"}},
      {"negative port",
       [](ServiceConfig& c) { c.NvrSwvPort = -1; },
       {"problem: port_swv -1 is outside 0 to 65535: the listener cannot be created"}},
      {"same port",
       [](ServiceConfig& c) { c.NvrSwvPort = c.NvrDiagPort; },
       {fmt::format("problem: port_diag and port_swv are both {}: the second listener cannot bind",
                    config.NvrDiagPort)}},
      {"zero timeout",
       [](ServiceConfig& c) { c.Timeout = 0; },
       {"problem: timeout_in_seconds 0 is not positive: offline reports would be sent back to "
        "back"}},
      {"negative timeout",
       [](ServiceConfig& c) { c.Timeout = -3; },
       {"problem: timeout_in_seconds -3 is not positive: offline reports would be sent back to "
        "back"}},
      {"empty endpoint",
       [](ServiceConfig& c) { c.Endpoint.clear(); },
       {"problem: mv_endpoint is empty: every report would fail"}},
      {"ftp endpoint",
       [](ServiceConfig& c) { c.Endpoint = "ftp://h/x"; },
       {"problem: mv_endpoint ftp://h/x: scheme \"ftp\" is neither http nor https"}},
      {"upper-case ftp",
       [](ServiceConfig& c) { c.Endpoint = "FTP://u:pw@h/x"; },
       {"problem: mv_endpoint ftp://u:xxxxx@h/x: scheme \"FTP\" is neither http nor https"}},
      {"host taken for a scheme",
       [](ServiceConfig& c) { c.Endpoint = "backend:8080/x"; },
       {"problem: mv_endpoint: scheme \"backend\" is neither http nor https"}},
      {"no scheme",
       [](ServiceConfig& c) { c.Endpoint = "backend/x"; },
       {"problem: mv_endpoint: no scheme in the endpoint URL"}},
      {"no host",
       [](ServiceConfig& c) { c.Endpoint = "http:///x"; },
       {"problem: mv_endpoint: no host in the endpoint URL"}},
      {"spool is a file",
       [&](ServiceConfig& c) { c.ChainMonitoringConfig.SpoolDirectory = file; },
       {fmt::format("problem: spool directory {}: not a directory for user {}: no spool file can "
                    "be written",
                    file, user)}},
      {"log directory under a file",
       [&](ServiceConfig& c) { c.LoggingConfig.LogFiles->at(0).Filename = file + "/log/q.log"; },
       {fmt::format(
           "problem: log file {0}/log/q.log: directory {0}/log cannot be created: {0}: not "
           "a directory for user {1}",
           file, user)}},
      {"log file without a name",
       [](ServiceConfig& c) { c.LoggingConfig.LogFiles->at(0).Filename.clear(); },
       {"problem: a log_files entry has no filename"}},
  };
  const ServiceConfig good = config;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    config = good;
    c.change(config);
    EXPECT_EQ(only("problem: "), c.problems);
  }
}

// The number in front of the health file's name is three times Interval, but at least 60: 20 gives
// 60, 21 gives 63 and 300 gives 900, while 0 and -4 fall back to 60. With PublishHealth off the
// file is not listed.
TEST_F(CheckConfigTest, NamesTheHealthFileWithTheAgeAfterWhichItIsNoLongerShipped) {
  const std::string spool = (dir_ / "spool").string();
  const struct {
    bool publish;
    std::int64_t interval;
    std::string files;
  } cases[] = {
      {false, 5, "quillon.txt, quillon_stats.txt"},
      {true, 0, "quillon.txt, quillon_stats.txt, 60quillon_health.txt"},
      {true, -4, "quillon.txt, quillon_stats.txt, 60quillon_health.txt"},
      {true, 20, "quillon.txt, quillon_stats.txt, 60quillon_health.txt"},
      {true, 21, "quillon.txt, quillon_stats.txt, 63quillon_health.txt"},
      {true, 300, "quillon.txt, quillon_stats.txt, 900quillon_health.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    config.ChainMonitoringConfig.PublishHealth = c.publish;
    config.ChainMonitoringConfig.Interval = c.interval;
    EXPECT_THAT(lines(), ::testing::Contains(fmt::format("ok: spool files {} can be written in {}",
                                                         c.files, spool)));
  }
}

using quillon::testing::AsUnprivileged;

TEST_F(CheckConfigTest, SpoolFilesMadeForTheServiceServeInAClosedDirectory) {
  const auto spool = dir_ / "spool";
  config.ChainMonitoringConfig.PublishHealth = true;
  config.LoggingConfig.LogFiles.reset();
  for (const char* name : {"quillon.txt", "quillon_stats.txt"})
    testing::WriteFile(spool / name, "");
  std::filesystem::permissions(spool, std::filesystem::perms{0555});
  std::filesystem::permissions(dir_.path(), std::filesystem::perms{0755});
  for (const bool allThere : {false, true}) {
    SCOPED_TRACE(allThere);
    if (allThere) {
      // Reopened for the moment: only root may create files in it as it is.
      std::filesystem::permissions(spool, std::filesystem::perms{0755});
      testing::WriteFile(spool / "60quillon_health.txt", "");
      std::filesystem::permissions(spool, std::filesystem::perms{0555});
    }
    for (const auto& entry : std::filesystem::directory_iterator{spool})
      std::filesystem::permissions(entry.path(), std::filesystem::perms{0666});
    AsUnprivileged([&] {
      const auto spoolLines = [&] {
        std::vector<std::string> out;
        for (const std::string& line : lines())
          if (line.find("spool") != std::string::npos) out.push_back(line);
        return out;
      };
      if (allThere) {
        EXPECT_THAT(spoolLines(),
                    ::testing::ElementsAre(HasSubstr(
                        "create files: the spool files quillon.txt, "
                        "quillon_stats.txt, 60quillon_health.txt are rewritten in place")));
      } else {
        EXPECT_THAT(spoolLines(), ::testing::ElementsAre(::testing::StartsWith("problem: ")));
      }
    });
  }
  std::filesystem::permissions(spool, std::filesystem::perms{0755});
}

// held keeps its socket open through the test, so port_diag is found busy. That is only a note,
// since a running service would hold the port itself.
TEST_F(CheckConfigTest, BusyPortIsANoteAndPortZeroAWarning) {
  const HeldPort held;
  config.NvrDiagPort = held.port();
  config.NvrSwvPort = 0;
  EXPECT_THAT(only("problem: "), ::testing::IsEmpty());
  EXPECT_THAT(only("note: "),
              ::testing::ElementsAre(fmt::format(
                  "note: port_diag {} is in use now (by the service itself, if it is running)",
                  held.port())));
  EXPECT_THAT(only("warning: "), ::testing::ElementsAre(HasSubstr("port_swv is 0")));
}

TEST_F(CheckConfigTest, CheckLeavesPortsFreeAndWritesNothing) {
  (void)lines();
  // The list copies both values before the loop, so overwriting NvrDiagPort does not change the
  // second. Each is tried as port_diag because that finding comes first; a socket left open by the
  // earlier check would make it read as in use.
  for (const std::int64_t port : {config.NvrDiagPort, config.NvrSwvPort}) {
    config.NvrDiagPort = port;
    EXPECT_THAT(lines().front(), HasSubstr("is free to bind"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "spool"));
}

TEST_F(CheckConfigTest, OutageJournalDirectoryMustBeWritableOrCreatable) {
  const std::string file = (dir_ / "file").string();
  const std::string user = runningUser();
  testing::WriteFile(file, "x");
  const struct {
    std::string directory;
    std::string finding;
  } cases[] = {
      {(dir_ / "spool").string(),
       fmt::format("ok: mv_outage_journal directory {} can be written", (dir_ / "spool").string())},
      {(dir_ / "journal").string(), fmt::format("ok: mv_outage_journal directory {} can be created",
                                                (dir_ / "journal").string())},
      {file, fmt::format("problem: mv_outage_journal directory {}: not a directory for user {}: "
                         "the journal cannot be written",
                         file, user)},
      {file + "/journal",
       fmt::format("problem: mv_outage_journal directory {}/journal: not a directory for user {}: "
                   "the journal cannot be written",
                   file, user)},
      {(dir_ / "no" / "journal").string(),
       fmt::format("problem: mv_outage_journal directory {} cannot be created: {}: no such file "
                   "or directory for user {}",
                   (dir_ / "no" / "journal").string(), (dir_ / "no").string(), user)},
  };
  EXPECT_THAT(lines(), ::testing::Not(::testing::Contains(HasSubstr("mv_outage_journal"))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    config.OutageJournal = outage::JournalConfig{c.directory};
    EXPECT_THAT(lines(), ::testing::Contains(c.finding));
  }
  // Nothing is made by the check.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "journal"));
}

TEST_F(CheckConfigTest, MissingSpoolDirectorySaysWhichOneIsUsedInstead) {
  config.ChainMonitoringConfig.SpoolDirectory = (dir_ / "nowhere").string();
  const auto all = lines();
  const auto at = std::ranges::find_if(
      all, [](const std::string& l) { return l.starts_with("warning: spool_directory"); });
  ASSERT_NE(at, all.end());
  EXPECT_EQ(*at, fmt::format("warning: spool_directory {} does not exist: the service uses "
                             "/var/lib/check_mk_agent/spool instead",
                             (dir_ / "nowhere").string()));
  // The next finding is about the directory used instead, whatever this machine has there.
  ASSERT_NE(at + 1, all.end());
  EXPECT_THAT(*(at + 1), HasSubstr("/var/lib/check_mk_agent/spool"));
}

TEST_F(CheckConfigTest, UnitIdentityWarnsButIsNoProblem) {
  struct Case {
    UnitIdentity identity;
    std::vector<std::string> warnings;
  };
  // Two unset values give two warnings, in this order; a wrong type gives one that quotes the
  // value.
  const Case cases[] = {
      {{std::nullopt, std::nullopt},
       {"warning: VARN_RSU_ZKR_TYPE is not set: the service would end at start with a fatal record",
        "warning: VARN_RSU_NR is not set: the service would stop at start"}},
      {{"X2", "7"},
       {"warning: VARN_RSU_ZKR_TYPE is \"X2\": the service ends at once for any train type but "
        "KOLT48B"}},
      {{"KOLT48B", ""}, {}},
  };
  for (const Case& c : cases) {
    identity = c.identity;
    EXPECT_EQ(only("warning: "), c.warnings);
    EXPECT_THAT(only("problem: "), ::testing::IsEmpty());
  }
}

// The printed report of a whole file, and the exit status.
struct Printed {
  int status;
  std::string text;
};

Printed runCheck(const std::string& path) {
  std::FILE* out = std::tmpfile();
  // The report goes to a temporary file; rewind is needed between writing and reading the same
  // stream, and fclose deletes the file.
  const int status = RunConfigCheck(path, out);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;)
    text.push_back(static_cast<char>(c));
  std::fclose(out);
  return {status, text};
}

// The link's findings stand between the endpoint and the spool directory.
TEST_F(CheckConfigTest, TlsFilesThatDoNotLoadAreProblems) {
  // other.key comes from a separate NewKeyPem call, so it does not belong to the issued
  // certificate, and none.pem is never written.
  const testing::TestCa ca;
  const auto client = ca.issue(testing::Use::Client, "quillon", 2);
  testing::WriteFile(dir_ / "quillon.crt", client.cert);
  testing::WriteFile(dir_ / "other.key", testing::NewKeyPem());
  config.Tls = {(dir_ / "none.pem").string(), (dir_ / "quillon.crt").string(),
                (dir_ / "other.key").string(), ""};
  const auto all = lines();
  const auto endpoint =
      std::ranges::find(all, "ok: mv_endpoint http://127.0.0.1:8080/api/devicestatus");
  ASSERT_NE(endpoint, all.end());
  ASSERT_GE(all.end() - endpoint, 4);
  // The endpoint stays plain http, so the TLS settings draw a note, yet their files are still
  // checked: CA, certificate, then key.
  EXPECT_EQ(endpoint[1],
            "note: mv_tls is set, but mv_endpoint is plain http: it is used only after a redirect "
            "to https");
  EXPECT_EQ(endpoint[2],
            "problem: mv_tls ca_file " + config.Tls.CaFile + ": no such file or directory");
  EXPECT_THAT(endpoint[3], ::testing::StartsWith("ok: mv_tls cert_file " + config.Tls.CertFile));
  EXPECT_EQ(endpoint[4], "problem: mv_tls key_file " + config.Tls.KeyFile +
                             ": the key does not match the certificate of " + config.Tls.CertFile);
  EXPECT_EQ(only("problem: ").size(), 2u);
}

TEST_F(CheckConfigTest, FileThatCannotBeDecodedGivesTheDecoderMessages) {
  const auto path = (dir_ / "bad.yml").string();
  // The first line has a bad value, the second an unknown key. Both messages appear under one
  // finding, so the closing count is 1 problem, not 2.
  testing::WriteFile(path, "port_diag: x\nprot_swv: 1\n");
  const Printed got = runCheck(path);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.text, fmt::format("problem: in file \"{}\": invalid configuration:\n"
                                  "  line 1: cannot use text \"x\" as an integer\n"
                                  "  line 2: field prot_swv not found in type ServiceConfig\n"
                                  "1 problem\n",
                                  path));
  const Printed missing = runCheck((dir_ / "none.yml").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.text, HasSubstr("no such file or directory"));
}

// Refused by the same decoder as at start, so the check names each with its line.
TEST_F(CheckConfigTest, OddLinkFormsAreOneProblemEach) {
  const auto path = (dir_ / "link.yml").string();
  const struct {
    std::string content;
    std::string problem;
  } cases[] = {
      {"mv_headers:\n  X-A: \"t0k3n\\x7f\"\n",
       "line 2: mv_headers X-A: the value holds a control character (only a tab may)"},
      {"mv_headers:\n  X-A: a\n  x-a: b\n",
       "line 3: mv_headers x-a: already set as X-A on line 2 (header names ignore case)"},
      {"mv_tls:\n  cert_file: \"\"\n",
       "line 2: mv_tls cert_file is empty: name a file, or leave the key out"},
      {"mv_tls:\n  ca_file: ca.pem\n",
       "line 2: mv_tls ca_file \"ca.pem\" is no absolute path: the service runs in /"},
      {"mv_headers:\n  X-" + std::string(300, 'n') + ": v\n",
       "line 2: mv_headers: a header name of 302 bytes is longer than 256"},
      {"mv_headers:\n  X-Big: " + std::string(5000, 'v') + "\n",
       "line 2: mv_headers X-Big: the value is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    testing::WriteFile(path, c.content);
    const Printed got = runCheck(path);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.text, fmt::format("problem: in file \"{}\": invalid configuration:\n  {}\n"
                                    "1 problem\n",
                                    path, c.problem));
  }
}

TEST_F(CheckConfigTest, VerdictCountsProblems) {
  const auto path = (dir_ / "q.yml").string();
  // mv_endpoint is left out, so it stays empty and gives a problem beside the zero timeout.
  testing::WriteFile(path, fmt::format("port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 0\n",
                                       config.NvrDiagPort, config.NvrSwvPort));
  const Printed got = runCheck(path);
  EXPECT_EQ(got.status, 1);
  // Zero timeout and empty endpoint; the spool default may be missing here too.
  EXPECT_THAT(got.text, ::testing::AnyOf(::testing::EndsWith("\n2 problems\n"),
                                         ::testing::EndsWith("\n3 problems\n")));
  EXPECT_THAT(got.text, Not(HasSubstr("configuration OK")));
}

}  // namespace
}  // namespace quillon::app

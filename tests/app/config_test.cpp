#include "app/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/exceptions.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillon::app {
namespace {

class ReadConfig : public ::testing::Test {
 protected:
  std::expected<ServiceConfig, std::string> read(const std::string& content,
                                                 const std::string& name = "quillon.yml") {
    path_ = (dir_ / name).string();
    testing::WriteFile(path_, content);
    return readConfig(path_);
  }

  // The whole error text for a file of decoding problems, one per line.
  std::string problems(std::initializer_list<std::string_view> lines) const {
    std::string text = "in file \"" + path_ + "\": invalid configuration:";
    for (const auto line : lines)
      text.append("\n  ").append(line);
    return text;
  }

  ServiceConfig mustRead(const std::string& content) {
    auto got = read(content);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(ServiceConfig{});
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(ReadConfig, FullFileDecodesEveryMember) {
  const ServiceConfig c = mustRead(R"(# test configuration
logging:
  default_level: debug
  stdout_level: info
  log_files:
    - filename: /var/log/quillon/quillon.log
      level_filter: warning
      size_limit_in_mb: 10
    - filename: empty-filter.log
      level_filter: ""
    - filename: null-filter.log
      level_filter: ~
      size_limit_in_mb:
    - "filename": quoted-key.log
chain_monitoring:
  spool_directory: /tmp/spool
  interval_in_sec: 7
  publish_health: True
port_swv: 5001
port_diag: 5002
timeout_in_seconds: 2.9
hold_down_in_seconds: -1.5
mv_endpoint: http://127.0.0.1:8080/status
)");
  EXPECT_EQ(c.LoggingConfig.DefaultLevel, "debug");
  EXPECT_EQ(c.LoggingConfig.StdoutLevel, "info");
  ASSERT_TRUE(c.LoggingConfig.LogFiles.has_value());
  const auto& files = *c.LoggingConfig.LogFiles;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Filename, "/var/log/quillon/quillon.log");
  EXPECT_EQ(files[0].LevelFilter, std::optional<std::string>("warning"));
  EXPECT_EQ(files[0].SizeLimit, std::optional<std::int64_t>(10));
  EXPECT_EQ(files[1].Filename, "empty-filter.log");
  EXPECT_EQ(files[1].LevelFilter, std::optional<std::string>(""));  // present, empty
  EXPECT_EQ(files[1].SizeLimit, std::nullopt);
  EXPECT_EQ(files[2].LevelFilter, std::nullopt);  // null is absent
  EXPECT_EQ(files[2].SizeLimit, std::nullopt);
  EXPECT_EQ(files[3].Filename, "quoted-key.log");
  EXPECT_EQ(c.ChainMonitoringConfig.SpoolDirectory, "/tmp/spool");
  EXPECT_EQ(c.ChainMonitoringConfig.Interval, 7);
  EXPECT_TRUE(c.ChainMonitoringConfig.PublishHealth);
  EXPECT_EQ(c.NvrSwvPort, 5001);
  EXPECT_EQ(c.NvrDiagPort, 5002);
  EXPECT_EQ(c.Timeout, 2);    // fractions are cut toward zero
  EXPECT_EQ(c.HoldDown, -1);  // ... also below zero
  EXPECT_EQ(c.Endpoint, "http://127.0.0.1:8080/status");
}

TEST_F(ReadConfig, EmptyAndCommentOnlyFilesLeaveEveryMemberZero) {
  for (const std::string content : {"", "\n\n", "# only\n  # comments\n", "---\n", "~\n"}) {
    SCOPED_TRACE(content);
    const ServiceConfig c = mustRead(content);
    EXPECT_EQ(c.LoggingConfig.DefaultLevel, "");
    EXPECT_EQ(c.LoggingConfig.StdoutLevel, "");
    EXPECT_EQ(c.LoggingConfig.LogFiles, std::nullopt);
    EXPECT_EQ(c.ChainMonitoringConfig.SpoolDirectory, "");
    EXPECT_EQ(c.ChainMonitoringConfig.Interval, 0);
    EXPECT_FALSE(c.ChainMonitoringConfig.PublishHealth);
    EXPECT_EQ(c.NvrSwvPort, 0);
    EXPECT_EQ(c.NvrDiagPort, 0);
    EXPECT_EQ(c.Timeout, 0);
    EXPECT_EQ(c.HoldDown, 0);
    EXPECT_EQ(c.Endpoint, "");
  }
}

TEST_F(ReadConfig, NullRecordsAndListsKeepTheirZeroValue) {
  ServiceConfig c = mustRead("logging:\n  log_files:\nchain_monitoring: ~\nport_swv: null\n");
  EXPECT_EQ(c.LoggingConfig.LogFiles, std::nullopt);
  EXPECT_EQ(c.NvrSwvPort, 0);

  c = mustRead("logging:\n  log_files: []\n");
  ASSERT_TRUE(c.LoggingConfig.LogFiles.has_value());
  EXPECT_TRUE(c.LoggingConfig.LogFiles->empty());
}

TEST_F(ReadConfig, IntegerForms) {
  const struct {
    std::string value;
    std::int64_t want;
  } cases[] = {
      {"5", 5},
      {"-7", -7},
      {"+3", 3},
      {"007", 7},
      {"2.5", 2},
      {"-2.5", -2},
      {"0.9", 0},
      {".5", 0},
      {"1e3", 1000},
      {"1.5E1", 15},
      {"1e-400", 0},
      {"0x1F", 31},
      {"0o17", 15},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9.2e18", 9200000000000000000},
      {"~", 0},
      {"null", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mustRead("port_diag: " + c.value + "\n").NvrDiagPort, c.want);
  }
}

TEST_F(ReadConfig, TextTakesAnyScalarAsWritten) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"123", "123"},
      {"true", "true"},
      {"0x10", "0x10"},
      {"2.50", "2.50"},
      {"\"quoted # not a comment\"", "quoted # not a comment"},
      {"'single ''quotes'''", "single 'quotes'"},
      {"\"tab\\there\"", "tab\there"},
      {"|\n  one\n  two", "one\ntwo\n"},
      {"~", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mustRead("mv_endpoint: " + c.value + "\n").Endpoint, c.want);
  }
}

TEST_F(ReadConfig, AliasesTakeTheAnchoredValue) {
  const ServiceConfig c = mustRead("port_swv: &port 5001\nport_diag: *port\n");
  EXPECT_EQ(c.NvrSwvPort, 5001);
  EXPECT_EQ(c.NvrDiagPort, 5001);
}

TEST_F(ReadConfig, OnlyTheFirstDocumentCounts) {
  EXPECT_EQ(mustRead("port_swv: 1\n---\nport_swv: 2\nbogus: 3\n").NvrSwvPort, 1);
}

TEST_F(ReadConfig, UnknownAndRepeatedKeysInDocumentOrder) {
  const auto got = read(R"(logging:
  default_level: info
port_swv: 5001
prot_diag: 5002
timeout_in_seconds: 5
chain_monitoring:
  interval_in_sec: 5
mv_endpoint: http://127.0.0.1/
port_swv: 5003
)");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), problems({
                             "line 4: field prot_diag not found in type ServiceConfig",
                             "line 9: field port_swv already set in type ServiceConfig",
                         }));
}

TEST_F(ReadConfig, BrokenFiles) {
  const struct {
    std::string name;
    std::string content;
    std::initializer_list<std::string_view> lines;
  } cases[] = {
      {"nested records",
       R"(logging:
  default_level: info
  Default_level: info
  log_files:
    - filename: a.log
      size_limit_in_mb: "5"
      filename: b.log
      rotate: true
    - level_filter: [debug]
    - size_limit_in_mb: ""
  stdout_level: error
  stdout_level: warning
chain_monitoring:
  interval_in_sec: often
  spool: /x
  publish_health: yes
port_diag: true
timeout_in_seconds: 1e400
mv_endpoint:
  url: http://x
)",
       {
           "line 3: field Default_level not found in type LoggingConfig",
           "line 6: cannot use text \"5\" as an integer",
           "line 7: field filename already set in type LogFile",
           "line 8: field rotate not found in type LogFile",
           "line 9: cannot use a list as text",
           "line 10: cannot use text \"\" as an integer",
           "line 12: field stdout_level already set in type LoggingConfig",
           "line 14: cannot use text \"often\" as an integer",
           "line 15: field spool not found in type ChainMonitoringConfig",
           "line 16: cannot use text \"yes\" as a boolean",
           "line 17: cannot use boolean true as an integer",
           "line 18: number 1e400 is out of range for an integer",
           "line 20: cannot use a record as text",
       }},
      {"records and lists of the wrong kind",
       R"(logging:
  log_files: all.log
chain_monitoring: 5
port_swv: [5001]
hold_down_in_seconds: {seconds: 1}
port_diag: 99999999999999999999
timeout_in_seconds: .inf
mv_endpoint: [a, b]
)",
       {
           "line 2: cannot use text \"all.log\" as a list",
           "line 3: cannot use number 5 as a record",
           "line 4: cannot use a list as an integer",
           "line 5: cannot use a record as an integer",
           "line 6: number 99999999999999999999 is out of range for an integer",
           "line 7: number .inf is out of range for an integer",
           "line 8: cannot use a list as text",
       }},
      {"log file entries that are no records",
       "logging:\n  log_files:\n    - a.log\n    - [b.log]\n",
       {
           "line 3: cannot use text \"a.log\" as a record",
           "line 4: cannot use a list as a record",
       }},
      {"a list at the root", "- port_swv: 1\n", {"line 1: cannot use a list as a record"}},
      {"text at the root",
       "port_swv 5001\n",
       {"line 1: cannot use text \"port_swv 5001\" as a record"}},
      {"a record as a key",
       "{a: 1}: 2\nport_swv: x\n",
       {
           "line 1: a record cannot name a field of type ServiceConfig",
           "line 2: cannot use text \"x\" as an integer",
       }},
      {"the value of an unknown key is not looked at",
       "extra:\n  port_swv: x\n",
       {"line 1: field extra not found in type ServiceConfig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read(c.content);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), problems(c.lines));
  }
}

TEST_F(ReadConfig, LinkKeysDecode) {
  const ServiceConfig c = mustRead(R"(mv_endpoint: https://backend.example/api
mv_tls:
  ca_file: /etc/varn/backend-ca.pem
  cert_file: /etc/varn/quillon.crt
  key_file: /run/credentials/quillon.service/quillon.key
  min_tls_version: 1.3
mv_content_encoding: gzip
mv_headers:
  Authorization: Bearer abc.def
  X-Train: "4711"
  X-Empty:
)");
  EXPECT_EQ(c.Tls.CaFile, "/etc/varn/backend-ca.pem");
  EXPECT_EQ(c.Tls.CertFile, "/etc/varn/quillon.crt");
  EXPECT_EQ(c.Tls.KeyFile, "/run/credentials/quillon.service/quillon.key");
  EXPECT_EQ(c.Tls.MinVersion, "1.3");
  EXPECT_EQ(c.ContentEncoding, morvel::ContentEncoding::Gzip);
  ASSERT_EQ(c.Headers.size(), 3u);
  EXPECT_EQ(c.Headers[0].Name, "Authorization");
  EXPECT_EQ(c.Headers[0].Value, "Bearer abc.def");
  EXPECT_EQ(c.Headers[1].Name, "X-Train");
  EXPECT_EQ(c.Headers[1].Value, "4711");
  EXPECT_EQ(c.Headers[2].Name, "X-Empty");
  EXPECT_EQ(c.Headers[2].Value, "");

  const ServiceConfig plain = mustRead("mv_content_encoding: identity\nmv_tls:\nmv_headers: {}\n");
  EXPECT_EQ(plain.ContentEncoding, morvel::ContentEncoding::Identity);
  EXPECT_EQ(plain.Tls.MinVersion, "");
  EXPECT_TRUE(plain.Headers.empty());
}

// A header's value never appears in a problem: it may be a token.
TEST_F(ReadConfig, LinkKeysThatCannotBeUsed) {
  const std::string secret = "s3cr3t-t0ken";
  const auto got = read(
      "mv_tls:\n"                     // 1
      "  min_tls_version: \"1.1\"\n"  // 2
      "  key_file: /k.pem\n"          // 3
      "  verify: false\n"             // 4
      "mv_content_encoding: br\n"     // 5
      "mv_headers:\n"                 // 6
      "  Content-Type: text/plain\n"  // 7
      "  content-length: \"3\"\n"     // 8
      "  Host: " +
      secret +
      "\n"                              // 9
      "  Transfer-Encoding: chunked\n"  // 10
      "  Content-Encoding: br\n"        // 11
      "  Expect: 100-continue\n"        // 12
      "  \"X-Split\": \"a" +
      secret +
      "\\r\\nX-Other: b\"\n"  // 13
      "  \"X-Nul\": \"" +
      secret +
      "\\0\"\n"              // 14
      "  \"X\\nY\": v\n"     // 15
      "  \"Bad Name\": v\n"  // 16
      "  \"\": v\n"          // 17
      "  X-List: [" +
      secret +
      "]\n"             // 18
      "  X-Twice: a\n"  // 19
      "  X-Twice: " +
      secret +
      "\n"            // 20
      "  [a]: b\n");  // 21
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            problems({
                "line 2: min_tls_version \"1.1\" is neither \"1.2\" nor \"1.3\"",
                "line 4: field verify not found in type TlsConfig",
                "line 3: key_file without cert_file: a key alone is no client certificate",
                "line 5: mv_content_encoding \"br\" is neither identity nor gzip",
                "line 7: header Content-Type is set by the service itself",
                "line 8: header content-length is set by the service itself",
                "line 9: header Host is set by the service itself",
                "line 10: header Transfer-Encoding is set by the service itself",
                "line 11: header Content-Encoding is set by the service itself",
                "line 12: header Expect is set by the service itself",
                "line 13: the value of header X-Split holds a line break or NUL",
                "line 14: the value of header X-Nul holds a line break or NUL",
                "line 15: a header name holds a line break or NUL",
                "line 16: header name \"Bad Name\" is not an HTTP token",
                "line 17: a header has an empty name",
                "line 18: cannot use a list as text",
                "line 20: key \"X-Twice\" already set in mv_headers",
                "line 21: a list cannot be a key of mv_headers",
            }));
  EXPECT_EQ(got.error().find(secret), std::string::npos);
}

// Forms the link could carry but should not: each is refused at load with
// its line, and a header's value never shows.
TEST_F(ReadConfig, OddLinkFormsAreRefused) {
  const std::string secret = "s3cr3t-t0ken";
  // Exists from here, yet names another file when the service runs in /.
  testing::WriteFile(dir_ / "ca.pem", "");
  const std::string relative =
      std::filesystem::relative(dir_ / "ca.pem", std::filesystem::current_path()).string();
  const struct {
    std::string name;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"control characters in a value",
       "mv_headers:\n"
       "  X-Soh: \"" +
           secret +
           "\\x01\"\n"
           "  X-Esc: \"\\e[31m" +
           secret +
           "\"\n"
           "  X-Del: \"" +
           secret +
           "\\x7f\"\n"
           "  X-Us: \"\\x1f\"\n",
       {
           "line 2: mv_headers X-Soh: the value holds a control character (only a tab may)",
           "line 3: mv_headers X-Esc: the value holds a control character (only a tab may)",
           "line 4: mv_headers X-Del: the value holds a control character (only a tab may)",
           "line 5: mv_headers X-Us: the value holds a control character (only a tab may)",
       }},
      {"a control character in a name is shown escaped",
       "mv_headers:\n  \"X\\x1b[2J\": v\n",
       {"line 2: header name \"X\\x1b[2J\" is not an HTTP token"}},
      {"one name in two cases",
       "mv_headers:\n"
       "  Authorization: a\n"
       "  X-Train: \"1\"\n"
       "  authorization: " +
           secret +
           "\n"
           "  AUTHORIZATION: b\n",
       {
           "line 4: mv_headers authorization: already set as Authorization on line 2 (header "
           "names ignore case)",
           "line 5: mv_headers AUTHORIZATION: already set as Authorization on line 2 (header "
           "names ignore case)",
       }},
      {"empty TLS paths",
       "mv_tls:\n  ca_file: \"\"\n  cert_file: ''\n  key_file:\n",
       {
           "line 2: mv_tls ca_file is empty: name a file, or leave the key out",
           "line 3: mv_tls cert_file is empty: name a file, or leave the key out",
           "line 4: mv_tls key_file is empty: name a file, or leave the key out",
       }},
      {"relative TLS paths",
       "mv_tls:\n  ca_file: " + relative +
           "\n  cert_file: ./quillon.crt\n"
           "  key_file: ~/quillon.key\n",
       {
           "line 2: mv_tls ca_file \"" + relative + "\" is no absolute path: the service runs in /",
           "line 3: mv_tls cert_file \"./quillon.crt\" is no absolute path: the service runs in /",
           "line 4: mv_tls key_file \"~/quillon.key\" is no absolute path: the service runs in /",
       }},
      {"a name over its bound",
       "mv_headers:\n  X-" + std::string(255, 'n') + ": v\n",
       {"line 2: mv_headers: a header name of 257 bytes is longer than 256"}},
      {"a value over its bound",
       "mv_headers:\n  X-Big: " + secret + std::string(4097 - secret.size(), 'v') + "\n",
       {"line 2: mv_headers X-Big: the value is longer than 4096 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read(c.content);
    ASSERT_FALSE(got.has_value());
    std::string want = "in file \"" + path_ + "\": invalid configuration:";
    for (const auto& line : c.lines)
      want.append("\n  ").append(line);
    EXPECT_EQ(got.error(), want);
    EXPECT_EQ(got.error().find(secret), std::string::npos);
  }
}

TEST_F(ReadConfig, LinkFormsAtTheirBoundsDecode) {
  const std::string name = "X-" + std::string(254, 'n');
  const ServiceConfig c = mustRead("mv_headers:\n  X-Tab: \"a\\tb\"\n  X-Latin: \"caf\\xe9\"\n  " +
                                   name + ": " + std::string(4096, 'v') + "\n");
  ASSERT_EQ(c.Headers.size(), 3u);
  EXPECT_EQ(c.Headers[0].Value, "a\tb");
  EXPECT_EQ(c.Headers[1].Value, "caf\u00e9");
  EXPECT_EQ(c.Headers[2].Name, name);
  EXPECT_EQ(c.Headers[2].Value.size(), 4096u);
}

TEST_F(ReadConfig, OutageJournalDecodesWithItsDefaults) {
  EXPECT_EQ(mustRead("port_diag: 1\n").OutageJournal, std::nullopt);
  EXPECT_EQ(mustRead("mv_outage_journal:\n").OutageJournal, std::nullopt);
  const auto defaults =
      mustRead("mv_outage_journal:\n  directory: /var/lib/quillon\n").OutageJournal;
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Directory, "/var/lib/quillon");
  EXPECT_EQ(defaults->MaxAgeInHours, 24);
  EXPECT_EQ(defaults->MaxReports, 1000);
  const auto bounds = mustRead(
                          "mv_outage_journal:\n  directory: /j\n  max_age_in_hours: 8760\n"
                          "  max_reports: 1\n")
                          .OutageJournal;
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->MaxAgeInHours, 8760);
  EXPECT_EQ(bounds->MaxReports, 1);
}

TEST_F(ReadConfig, OutageJournalThatCannotBeUsed) {
  const struct {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"mv_outage_journal:\n  max_reports: 5\n",
       {"line 2: mv_outage_journal without directory: name an absolute path"}},
      {"mv_outage_journal:\n  directory: \"\"\n",
       {"line 2: mv_outage_journal directory is empty: name an absolute path"}},
      {"mv_outage_journal:\n  directory:\n",
       {"line 2: mv_outage_journal directory is empty: name an absolute path"}},
      {"mv_outage_journal:\n  directory: var/lib/quillon\n",
       {"line 2: mv_outage_journal directory \"var/lib/quillon\" is no absolute path: the "
        "service runs in /"}},
      {"mv_outage_journal:\n  directory: /j\n  max_age_in_hours: 0\n  max_reports: 100001\n",
       {"line 3: mv_outage_journal max_age_in_hours 0 is outside 1 to 8760",
        "line 4: mv_outage_journal max_reports 100001 is outside 1 to 100000"}},
      {"mv_outage_journal:\n  directory: /j\n  max_age_in_hours: 8761\n  max_reports: -1\n",
       {"line 3: mv_outage_journal max_age_in_hours 8761 is outside 1 to 8760",
        "line 4: mv_outage_journal max_reports -1 is outside 1 to 100000"}},
      {"mv_outage_journal:\n  directory: /j\n  max_reports: many\n  keep: all\n",
       {"line 3: cannot use text \"many\" as an integer",
        "line 4: field keep not found in type OutageJournalConfig"}},
      {"mv_outage_journal: /var/lib/quillon\n",
       {"line 1: cannot use text \"/var/lib/quillon\" as a record"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto got = read(c.content);
    ASSERT_FALSE(got.has_value());
    std::string text = "in file \"" + path_ + "\": invalid configuration:";
    for (const auto& line : c.lines)
      text += "\n  " + line;
    EXPECT_EQ(got.error(), text);
  }
}

TEST_F(ReadConfig, SyntaxErrorIsReportedAlone) {
  // A parser's message is its own wording, which changes between its releases
  // (later ones name the missing anchor): of those only the start, its
  // constant for the fault, is checked. Ours are the frame, that nothing else
  // is reported, and our own messages whole.
  const struct {
    std::string content;
    int line;
    std::string message;
    bool ours;
  } cases[] = {
      {"port_swv: 1\n  port_diag: 2\n", 2, YAML::ErrorMsg::MAP_VALUE, false},
      // The unknown key before it is not reported.
      {"prot: 1\nport_swv: [1, 2\nport_diag: 3\n", 3, YAML::ErrorMsg::END_OF_SEQ_FLOW, false},
      {"port_swv: *nowhere\n", 1, YAML::ErrorMsg::UNKNOWN_ANCHOR, false},
      {"logging: &l\n  default_level: *l\n", 2, "alias refers to a node that contains it", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto got = read(c.content);
    ASSERT_FALSE(got.has_value());
    const std::string frame = fmt::format("in file \"{}\": line {}: syntax error: ", path_, c.line);
    EXPECT_THAT(got.error(), ::testing::StartsWith(frame));
    if (!got.error().starts_with(frame)) continue;
    const std::string message = got.error().substr(frame.size());
    EXPECT_EQ(message.find('\n'), std::string::npos) << "more than the syntax error reported";
    if (c.ours) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_THAT(message, ::testing::StartsWith(c.message));
    }
  }
}

TEST_F(ReadConfig, PathIsQuotedInDecodingErrors) {
  const auto got = read("bogus: 1\n", "we\"ird\n.yml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "in file \"" + dir_.path().string() +
                             "/we\\\"ird\\n.yml\": invalid configuration:\n"
                             "  line 1: field bogus not found in type ServiceConfig");
}

TEST_F(ReadConfig, ReadingErrorsNameThePathAndTheReason) {
  const std::string missing = (dir_ / "missing.yml").string();
  const std::string huge = (dir_ / "huge.yml").string();
  // A comment just past the limit: nothing but its length is wrong with it.
  testing::WriteFile(huge, "#" + std::string(16 * 1024 * 1024, 'x') + "\n");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir_.path().string(), "read " + dir_.path().string() + ": is a directory"},
      {"/dev/zero", "read /dev/zero: not a regular file or a pipe"},
      {"/dev/null", "read /dev/null: not a regular file or a pipe"},
      {huge, "read " + huge + ": longer than 16 MiB"},
  };
  for (const auto& c : cases) {
    const auto got = readConfig(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(ReadConfig, APasswordInAQuotedValueIsMasked) {
  const std::string path = (dir_ / "pw.yml").string();
  testing::WriteFile(path, "port_diag: http://mv:Secret@backend/x\n");
  const auto got = readConfig(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "in file \"" + path +
                "\": invalid configuration:\n"
                "  line 1: cannot use text \"http://mv:xxxxx@backend/x\" as an integer");
}

TEST_F(ReadConfig, LargeFilesAndPipesStillRead) {
  // Two megabytes of comments around one key.
  const std::string big = (dir_ / "big.yml").string();
  testing::WriteFile(big, "#" + std::string(2 * 1024 * 1024, 'x') + "\nport_diag: 7\n");
  auto got = readConfig(big);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->NvrDiagPort, 7);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "port_swv: 9\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  got = readConfig("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->NvrSwvPort, 9);
}

}  // namespace
}  // namespace quillon::app

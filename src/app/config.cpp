/*
 * Turns the text of a YAML configuration file into a ServiceConfig, or into one error text that
 * lists what is wrong with it. readConfig reads the file and hands its text to DecodeConfig, which
 * parses it into a node tree and walks that tree with one function per section. The section
 * functions share a single Decoder: they return nothing, write into the struct they are given and
 * record problems in the decoder. Decoding therefore goes on after a bad value, and a config is
 * returned only if the problem list is still empty at the end.
 */
#include "app/config.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/strict_yaml.hpp"
#include "morvel/endpoint.hpp"
#include "util/io.hpp"
#include "util/quote.hpp"
#include "util/read_file.hpp"

namespace quillon::app {

namespace {

// ---- reading ------------------------------------------------------------------

// Far above any real configuration, yet a file of a megabyte or two (which
// can make a log line longer than a log file's limit) still reads.
constexpr std::size_t kLongestConfigFile = 16 * 1024 * 1024;

// Turns each way a bounded read can fail into a one-line message that already names the path, so
// readConfig passes it on without adding the file name again.
std::expected<std::string, std::string> readFile(const std::string& path) {
  using Step = util::ReadFailure::Step;
  // A device such as /dev/zero never ends; a pipe (-config <(...)) does.
  auto content = util::ReadBoundedFile(path, kLongestConfigFile, util::FileKinds::FilesAndPipes);
  if (content) return std::move(*content);
  switch (content.error().step) {
    case Step::Open:
      return std::unexpected(
          fmt::format("open {}: {}", path, util::ErrnoText(content.error().error)));
    // Leaves the switch for the return below it, which reports the system's error text.
    case Step::Read:
      break;
    case Step::Kind:
      return std::unexpected(fmt::format("read {}: not a regular file or a pipe", path));
    // The 16 MiB in this text is written out, not derived from kLongestConfigFile (16 * 1024 *
    // 1024 = 16777216 bytes), so the two must change together.
    case Step::Length:
      return std::unexpected(fmt::format("read {}: longer than 16 MiB", path));
  }
  return std::unexpected(fmt::format("read {}: {}", path, util::ErrnoText(content.error().error)));
}

using yaml::Decoder;
using yaml::Node;

// The two optional members keep "left out" apart from a given value, and the logger depends on
// that: with no size_limit_in_mb a file gets 5 MB, while an explicit 0 gives 100 MB. With no
// level_filter the file takes the default level without a warning.
void decodeLogFile(Decoder& d, const Node& node, LogFile& out) {
  const Decoder::Field fields[] = {
      {"filename", [&](const Node& n) { d.text(n, out.Filename); }},
      {"level_filter", [&](const Node& n) { d.optional(n, out.LevelFilter, &Decoder::text); }},
      {"size_limit_in_mb", [&](const Node& n) { d.optional(n, out.SizeLimit, &Decoder::integer); }},
  };
  d.record(node, "LogFile", fields);
}

void decodeLogging(Decoder& d, const Node& node, LoggingConfig& out) {
  const Decoder::Field fields[] = {
      {"default_level", [&](const Node& n) { d.text(n, out.DefaultLevel); }},
      {"stdout_level", [&](const Node& n) { d.text(n, out.StdoutLevel); }},
      {"log_files",
       [&](const Node& n) {
         d.list(n, out.LogFiles,
                [&](const Node& item, LogFile& file) { decodeLogFile(d, item, file); });
       }},
  };
  d.record(node, "LoggingConfig", fields);
}

void decodeChainMonitoring(Decoder& d, const Node& node,
                           chainmonitoring::ChainMonitoringConfig& out) {
  const Decoder::Field fields[] = {
      {"spool_directory", [&](const Node& n) { d.text(n, out.SpoolDirectory); }},
      {"interval_in_sec", [&](const Node& n) { d.integer(n, out.Interval); }},
      {"publish_health", [&](const Node& n) { d.boolean(n, out.PublishHealth); }},
  };
  d.record(node, "ChainMonitoringConfig", fields);
}

// A path is taken as it stands: the unit runs in /, so a relative one would
// name a file the operator never meant, and an empty one would quietly fall
// back to the system store or to no client certificate.
void decodeTlsPath(Decoder& d, const Node& node, std::string_view key, std::string& out) {
  d.text(node, out);
  // Null is tested apart from the empty scalar so that a key with nothing after it is refused too.
  // A list or a mapping matches neither branch and gets no path problem here. For example,
  // "/etc/ca.pem" passes and "certs/ca.pem" is reported as not absolute.
  if (node.kind == Node::Kind::Null || (node.kind == Node::Kind::Scalar && out.empty())) {
    d.invalid(node, fmt::format("mv_tls {} is empty: name a file, or leave the key out", key));
  } else if (node.kind == Node::Kind::Scalar && !out.starts_with('/')) {
    d.invalid(node, fmt::format("mv_tls {} {} is no absolute path: the service runs in /", key,
                                util::Quote(out)));
  }
}

void decodeTls(Decoder& d, const Node& node, morvel::TlsSettings& out) {
  // Remembers where key_file stood, so that the check after the record can point at that line.
  const Node* keyNode = nullptr;
  const Decoder::Field fields[] = {
      {"ca_file", [&](const Node& n) { decodeTlsPath(d, n, "ca_file", out.CaFile); }},
      {"cert_file", [&](const Node& n) { decodeTlsPath(d, n, "cert_file", out.CertFile); }},
      {"key_file",
       [&](const Node& n) {
         decodeTlsPath(d, n, "key_file", out.KeyFile);
         keyNode = &n;
       }},
      {"min_tls_version",
       [&](const Node& n) {
         d.text(n, out.MinVersion);
         if (n.kind != Node::Kind::Scalar) return;
         if (auto problem = morvel::MinTlsVersionProblem(out.MinVersion))
           d.invalid(n, std::move(*problem));
       }},
  };
  d.record(node, "TlsConfig", fields);
  // This compares two fields, so it has to wait until the whole record is read: cert_file may come
  // after key_file in the file.
  if (keyNode && !out.KeyFile.empty() && out.CertFile.empty())
    d.invalid(*keyNode, "key_file without cert_file: a key alone is no client certificate");
}

void decodeContentEncoding(Decoder& d, const Node& node, morvel::ContentEncoding& out) {
  std::string text;
  d.text(node, text);
  // Anything but a scalar stops here, leaving `out` at the value it came with, so that no encoding
  // problem is added about an empty text.
  if (node.kind != Node::Kind::Scalar) return;
  if (const auto encoding = morvel::ParseContentEncoding(text)) {
    out = *encoding;
  } else {
    d.invalid(node, fmt::format("mv_content_encoding {} is neither identity nor gzip",
                                util::Quote(text)));
  }
}

// A header's value is never quoted in a problem: it may be a token.
void decodeHeaders(Decoder& d, const Node& node, std::vector<morvel::RequestHeader>& out) {
  // Runs parallel to `out`: both grow together at the end of the callback, so lines[i] belongs to
  // out[i]. This needs `out` to be empty on entry, as it is in the fresh ServiceConfig.
  std::vector<int> lines;  // of each header in `out`
  d.entries(node, "mv_headers", [&](const Node& key, std::string_view name, const Node& value) {
    morvel::RequestHeader header{std::string{name}, {}};
    d.text(value, header.Value);
    // A refused header is not stored, so a later one of the same name is not compared with it.
    if (auto problem = morvel::HeaderProblem(header)) {
      d.invalid(key, std::move(*problem));
      return;
    }
    // The same name twice in one case is the reader's to report.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!morvel::SameHeaderName(out[i].Name, name)) continue;
      d.invalid(key, fmt::format("mv_headers {}: already set as {} on line {} (header names "
                                 "ignore case)",
                                 name, out[i].Name, lines[i]));
      return;
    }
    out.push_back(std::move(header));
    lines.push_back(key.line);
  });
}

// An integer within [low, high]; a value of the wrong kind is the decoder's problem.
void decodeBounded(Decoder& d, const Node& node, std::string_view key, std::int64_t low,
                   std::int64_t high, std::int64_t& out) {
  // The decoder reports by adding to its problem list, so a longer list after the call means the
  // integer was refused. Returning then avoids a second, misleading range problem for the same
  // value.
  const std::size_t before = d.problems().size();
  std::int64_t value = out;
  d.integer(node, value);
  if (d.problems().size() != before) return;
  // Both ends are allowed: for 1 to 8760, the values 1 and 8760 pass while 0 and 8761 are reported
  // and `out` keeps its default. The message names mv_outage_journal, so this helper fits only
  // keys of that section.
  if (value < low || value > high) {
    d.invalid(node,
              fmt::format("mv_outage_journal {} {} is outside {} to {}", key, value, low, high));
    return;
  }
  out = value;
}

void decodeOutageJournal(Decoder& d, const Node& node, std::optional<outage::JournalConfig>& out) {
  // A key with no value leaves the optional unset, the same result as leaving the key out.
  if (node.kind == Node::Kind::Null) return;
  outage::JournalConfig journal;
  // Tells a missing directory key from an empty one, so an empty one gets its own problem and not
  // also the "without directory" one.
  bool named = false;
  const Decoder::Field fields[] = {
      {"directory",
       [&](const Node& n) {
         d.text(n, journal.Directory);
         named = true;
         if (n.kind == Node::Kind::Null ||
             (n.kind == Node::Kind::Scalar && journal.Directory.empty())) {
           d.invalid(n, "mv_outage_journal directory is empty: name an absolute path");
         } else if (n.kind == Node::Kind::Scalar && !journal.Directory.starts_with('/')) {
           d.invalid(n, fmt::format("mv_outage_journal directory {} is no absolute path: the "
                                    "service runs in /",
                                    util::Quote(journal.Directory)));
         }
       }},
      {"max_age_in_hours",
       [&](const Node& n) {
         decodeBounded(d, n, "max_age_in_hours", 1, 8760, journal.MaxAgeInHours);
       }},
      {"max_reports",
       [&](const Node& n) { decodeBounded(d, n, "max_reports", 1, 100000, journal.MaxReports); }},
  };
  d.record(node, "OutageJournalConfig", fields);
  // A node that is no record could not have named a directory, so that problem is not added and
  // the optional stays unset.
  if (node.kind != Node::Kind::Record) return;
  if (!named) d.invalid(node, "mv_outage_journal without directory: name an absolute path");
  // Stored even when a field was refused; DecodeConfig then drops the whole config because of the
  // recorded problem.
  out = std::move(journal);
}

void decodeService(Decoder& d, const Node& node, ServiceConfig& out) {
  const Decoder::Field fields[] = {
      {"logging", [&](const Node& n) { decodeLogging(d, n, out.LoggingConfig); }},
      {"chain_monitoring",
       [&](const Node& n) { decodeChainMonitoring(d, n, out.ChainMonitoringConfig); }},
      {"port_swv", [&](const Node& n) { d.integer(n, out.NvrSwvPort); }},
      {"port_diag", [&](const Node& n) { d.integer(n, out.NvrDiagPort); }},
      {"timeout_in_seconds", [&](const Node& n) { d.integer(n, out.Timeout); }},
      {"hold_down_in_seconds", [&](const Node& n) { d.integer(n, out.HoldDown); }},
      {"mv_endpoint", [&](const Node& n) { d.text(n, out.Endpoint); }},
      {"mv_tls", [&](const Node& n) { decodeTls(d, n, out.Tls); }},
      {"mv_content_encoding",
       [&](const Node& n) { decodeContentEncoding(d, n, out.ContentEncoding); }},
      {"mv_headers", [&](const Node& n) { decodeHeaders(d, n, out.Headers); }},
      {"mv_outage_journal", [&](const Node& n) { decodeOutageJournal(d, n, out.OutageJournal); }},
  };
  d.record(node, "ServiceConfig", fields);
}

}  // namespace

std::expected<ServiceConfig, std::string> DecodeConfig(const std::string& content) {
  auto parsed = yaml::ParseDocument(content);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The tree must outlive the decoding, since the section functions work on references into it and
  // decodeTls keeps a pointer to a node for a while.
  const yaml::NodePtr& root = *parsed;
  ServiceConfig config;
  // A document without content is no error: it yields the defaults, with both ports 0 and an empty
  // endpoint.
  if (!root) return config;
  Decoder decoder;
  decodeService(decoder, *root, config);
  // Two problems give three lines: the heading, then each problem indented by two spaces.
  if (decoder.problems().empty()) return config;
  std::string text = "invalid configuration:";
  for (const std::string& p : decoder.problems())
    text += "\n  " + p;
  return std::unexpected(std::move(text));
}

// Passwords in URLs are masked here and not in DecodeConfig, so a caller that uses DecodeConfig
// directly gets the values as they were found and must mask them before printing.
std::expected<ServiceConfig, std::string> readConfig(const std::string& filename) {
  auto content = readFile(filename);
  if (!content) return std::unexpected(std::move(content.error()));
  auto config = DecodeConfig(*content);
  if (!config)
    // A problem quotes the value it found, which may be a URL with a password.
    return std::unexpected(fmt::format("in file {}: {}", util::Quote(filename),
                                       morvel::MaskUrlPasswords(config.error())));
  return config;
}

}  // namespace quillon::app

#include "app/check_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chainmonitoring/chainmonitoring.hpp"
#include "chainmonitoring/health_file.hpp"
#include "log/log.hpp"
#include "morvel/endpoint.hpp"
#include "morvel/proxy_environment.hpp"
#include "morvel/tls_files.hpp"
#include "udp/address.hpp"
#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/no_case.hpp"
#include "util/quote.hpp"

namespace quillon::app {

namespace {

namespace fs = std::filesystem;

// Gathers findings in the order they are reported, which is also the order they are printed in.
// take() moves the list out, so it belongs after the last check.
class Findings {
 public:
  void ok(std::string text) { add(Severity::Ok, std::move(text)); }
  void note(std::string text) { add(Severity::Note, std::move(text)); }
  void warning(std::string text) { add(Severity::Warning, std::move(text)); }
  void problem(std::string text) { add(Severity::Problem, std::move(text)); }
  std::vector<Finding> take() { return std::move(list_); }

 private:
  void add(Severity severity, std::string text) { list_.push_back({severity, std::move(text)}); }
  std::vector<Finding> list_;
};

// Names the effective user, the same identity the AT_EACCESS permission tests use. A uid without a
// passwd entry is shown as a number, such as "uid 1001".
std::string userName() {
  const uid_t uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return fmt::format("uid {}", uid);
}

// Declared here because checkTls uses it ahead of its definition near the end of this namespace.
std::optional<std::string> environment(const char* name);

// ---- ports ------------------------------------------------------------------------

// 0, or the errno of binding the port as the listener binds the unspecified
// address. The socket is closed before this returns.
int tryBind(std::uint16_t port) {
  const auto sock = udp::BindUdp(udp::AnyAddress(port));
  return sock ? 0 : sock.error().err;
}

// The port arrives as 64 bits so that the range is tested before the cast to uint16_t. Without
// that test 70000 would wrap to 4464 and the wrong port would be tried.
void checkPort(Findings& out, std::string_view key, std::int64_t port) {
  if (port < 0 || port > 65535) {
    out.problem(
        fmt::format("{} {} is outside 0 to 65535: the listener cannot be created", key, port));
    return;
  }
  // Handled before the trial bind, which would ask the system for a free port and say nothing
  // about the configuration.
  if (port == 0) {
    out.warning(
        fmt::format("{} is 0: the system picks a free port at every start, which the "
                    "recorder cannot know",
                    key));
    return;
  }
  const int err = tryBind(static_cast<std::uint16_t>(port));
  if (err == 0) {
    out.ok(fmt::format("{} {} is free to bind", key, port));
  } else if (err == EADDRINUSE) {
    out.note(
        fmt::format("{} {} is in use now (by the service itself, if it is running)", key, port));
  } else {
    out.problem(fmt::format("{} {} cannot be bound: {}", key, port, util::ErrnoText(err)));
  }
}

void checkPorts(Findings& out, const ServiceConfig& config) {
  checkPort(out, "port_diag", config.NvrDiagPort);
  checkPort(out, "port_swv", config.NvrSwvPort);
  // The trial binds cannot show this clash, since each socket is closed before the next port is
  // tried. Two zeros do not clash, as the system picks a port for each.
  if (config.NvrDiagPort == config.NvrSwvPort && config.NvrDiagPort != 0)
    out.problem(fmt::format("port_diag and port_swv are both {}: the second listener cannot bind",
                            config.NvrDiagPort));
}

// ---- timing -----------------------------------------------------------------------

void checkTiming(Findings& out, const ServiceConfig& config) {
  if (config.Timeout <= 0) {
    out.problem(fmt::format(
        "timeout_in_seconds {} is not positive: offline reports would be sent back to back",
        config.Timeout));
  } else {
    out.ok(fmt::format("timeout_in_seconds {}", config.Timeout));
  }
  if (config.HoldDown < 0)
    out.warning(fmt::format("hold_down_in_seconds {} is negative: no datagram is held down",
                            config.HoldDown));
  if (config.ChainMonitoringConfig.Interval < 0)
    out.warning(fmt::format("chain_monitoring interval_in_sec {} is negative: {} seconds are used",
                            config.ChainMonitoringConfig.Interval,
                            chainmonitoring::kDefaultInterval.count()));
}

// ---- endpoint ---------------------------------------------------------------------

void checkEndpoint(Findings& out, const std::string& url) {
  if (url.empty()) {
    out.problem("mv_endpoint is empty: every report would fail");
    return;
  }
  // A refused text is never shown: its password may be anywhere in it.
  const morvel::Endpoint endpoint{url};
  if (endpoint.invalid()) {
    out.problem(fmt::format("mv_endpoint: {}", *endpoint.invalid()));
    return;
  }
  if (endpoint.unusable()) {
    out.problem(fmt::format("mv_endpoint: {}", *endpoint.unusable()));
    return;
  }
  // The endpoint leaves other schemes to the HTTP client, which refuses them at every send.
  const std::string_view scheme = std::string_view{url}.substr(0, url.find(':'));
  if (!util::EqualsNoCase(scheme, "http") && !util::EqualsNoCase(scheme, "https")) {
    out.problem(fmt::format("mv_endpoint {}: scheme {} is neither http nor https", endpoint.shown(),
                            util::Quote(scheme)));
    return;
  }
  out.ok(fmt::format("mv_endpoint {}", endpoint.shown()));
}

// ---- the link to the back end --------------------------------------------------------

void checkTls(Findings& out, const ServiceConfig& config) {
  const morvel::TlsSettings& tls = config.Tls;
  if (tls.CaFile.empty() && tls.CertFile.empty() && tls.MinVersion.empty()) return;
  const std::string_view scheme = std::string_view{config.Endpoint}.substr(
      0, std::min(config.Endpoint.find(':'), config.Endpoint.size()));
  if (util::EqualsNoCase(scheme, "http"))
    out.note(
        "mv_tls is set, but mv_endpoint is plain http: it is used only after a redirect to "
        "https");
  const auto credentials = environment("CREDENTIALS_DIRECTORY");
  for (const auto& finding :
       morvel::InspectTlsFiles(tls, std::chrono::system_clock::now(), credentials)) {
    switch (finding.level) {
      case morvel::TlsFinding::Level::Ok:
        out.ok(finding.text);
        break;
      case morvel::TlsFinding::Level::Note:
        out.note(finding.text);
        break;
      case morvel::TlsFinding::Level::Warning:
        out.warning(finding.text);
        break;
      case morvel::TlsFinding::Level::Problem:
        out.problem(finding.text);
        break;
    }
  }
  if (!tls.MinVersion.empty()) out.ok(fmt::format("mv_tls min_tls_version {}", tls.MinVersion));
}

// Header values and proxy credentials are never shown: they are secrets.
void checkLink(Findings& out, const ServiceConfig& config) {
  checkTls(out, config);
  if (config.ContentEncoding == morvel::ContentEncoding::Gzip)
    out.ok("mv_content_encoding gzip: each report's body is sent compressed");
  // The names are views into config.Headers, which outlives them. Only Name is read, so no value
  // can reach the output.
  if (!config.Headers.empty()) {
    std::vector<std::string_view> names;
    for (const auto& header : config.Headers)
      names.push_back(header.Name);
    out.ok(fmt::format("mv_headers {} (values not shown)", fmt::join(names, ", ")));
  }
  for (const auto& variable : morvel::ProxyVariables())
    out.note(fmt::format("proxy from the environment: {}={}", variable.name, variable.shown));
}

// ---- files ------------------------------------------------------------------------

// 0 when the user running the check may create and rename files in `dir`, else the errno.
int writableDirectory(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  // Creating or renaming an entry takes both write and search permission on the directory.
  // AT_EACCESS tests the effective user; plain access() would test the real one.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

void checkSpool(Findings& out, const chainmonitoring::ChainMonitoringConfig& config) {
  std::string dir{chainmonitoring::kDefaultSpoolDirectory};
  if (!config.SpoolDirectory.empty()) {
    // The same rule as start-up: only a path that plainly does not exist falls back.
    struct stat info {};
    // The order matters: errno is meaningful only right after the failed stat. Any other error,
    // such as EACCES, keeps the configured directory, so that writableDirectory reports it below
    // instead of a fallback hiding it.
    if (config.SpoolDirectory != dir && ::stat(config.SpoolDirectory.c_str(), &info) != 0 &&
        errno == ENOENT) {
      out.warning(fmt::format("spool_directory {} does not exist: the service uses {} instead",
                              config.SpoolDirectory, dir));
    } else {
      dir = config.SpoolDirectory;
    }
  }
  std::vector<std::string> files{"quillon.txt", "quillon_stats.txt"};
  if (config.PublishHealth) {
    // The health file's name depends on the writer's interval, so it is built from the interval
    // the writer would use, not from the raw configured number.
    files.push_back(chainmonitoring::HealthFileName(
        "quillon", chainmonitoring::WriterInterval(config.Interval)));
  }
  const std::string names = fmt::format("{}", fmt::join(files, ", "));
  const int err = writableDirectory(dir);
  if (err == 0) {
    out.ok(fmt::format("spool files {} can be written in {}", names, dir));
    return;
  }
  // A directory that refuses new files still serves when the files are there
  // and writable: the service then rewrites them in place.
  const bool inPlace =
      err == EACCES && std::ranges::all_of(files, [&](const std::string& name) {
        return ::faccessat(AT_FDCWD, (fs::path{dir} / name).c_str(), W_OK, AT_EACCESS) == 0;
      });
  if (inPlace) {
    out.note(
        fmt::format("spool directory {} does not let user {} create files: the spool files "
                    "{} are rewritten in place",
                    dir, userName(), names));
  } else {
    out.problem(fmt::format("spool directory {}: {} for user {}: no spool file can be written", dir,
                            util::ErrnoText(err), userName()));
  }
}

// The service makes only the last component, as the unit's state directory would be.
void checkJournal(Findings& out, const std::optional<outage::JournalConfig>& journal) {
  if (!journal) return;
  const fs::path dir{journal->Directory};
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0 || errno != ENOENT) {
    if (const int err = writableDirectory(dir)) {
      out.problem(
          fmt::format("mv_outage_journal directory {}: {} for user {}: the journal cannot "
                      "be written",
                      dir.string(), util::ErrnoText(err), userName()));
    } else {
      out.ok(fmt::format("mv_outage_journal directory {} can be written", dir.string()));
    }
    return;
  }
  const fs::path parent = dir.parent_path();
  if (const int err = writableDirectory(parent)) {
    out.problem(fmt::format("mv_outage_journal directory {} cannot be created: {}: {} for user {}",
                            dir.string(), parent.string(), util::ErrnoText(err), userName()));
  } else {
    out.ok(fmt::format("mv_outage_journal directory {} can be created", dir.string()));
  }
}

void checkLogFile(Findings& out, const LogFile& file) {
  if (file.Filename.empty()) {
    out.problem("a log_files entry has no filename");
    return;
  }
  const fs::path path{file.Filename};
  // A bare name such as "app.log" has an empty parent path, which stands for the current
  // directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path{"."};
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    // The directory is tested first. After that a missing file is fine, since it can be created,
    // and only an existing file that refuses writing is a problem.
    if (const int err = writableDirectory(dir)) {
      out.problem(fmt::format("log file {}: directory {}: {} for user {}", file.Filename,
                              dir.string(), util::ErrnoText(err), userName()));
    } else if (::access(path.c_str(), F_OK) == 0 &&
               ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      out.problem(fmt::format("log file {}: {} for user {}", file.Filename, util::ErrnoText(errno),
                              userName()));
    } else {
      out.ok(fmt::format("log file {} can be written", file.Filename));
    }
    return;
  }
  // The log file creates its missing directories: the nearest one that exists decides.
  fs::path existing = dir;
  // For /var/log/a/b with only /var/log present, the walk passes b and a and stops at /var/log.
  // The root is its own parent, so the comparison with parent_path() keeps the loop from running
  // forever there.
  while (existing.has_parent_path() && existing != existing.parent_path() &&
         !fs::exists(existing, ec))
    existing = existing.parent_path();
  // A relative path such as logs/x can run out of parents with nothing found; its first directory
  // would then be created in the current one.
  if (!fs::exists(existing, ec)) existing = ".";
  if (const int err = writableDirectory(existing)) {
    out.problem(fmt::format("log file {}: directory {} cannot be created: {}: {} for user {}",
                            file.Filename, dir.string(), existing.string(), util::ErrnoText(err),
                            userName()));
  } else {
    out.ok(fmt::format("log file {} can be written (directory {} will be created)", file.Filename,
                       dir.string()));
  }
}

void checkLogging(Findings& out, const LoggingConfig& config) {
  if (!log::ParseLevel(config.DefaultLevel))
    out.warning(fmt::format("default_level {} is no level: info is used",
                            util::Quote(config.DefaultLevel)));
  if (!log::ParseLevel(config.StdoutLevel))
    out.warning(
        fmt::format("stdout_level {} is no level: error is used", util::Quote(config.StdoutLevel)));
  // log_files is optional; without it only the two levels above are checked.
  if (!config.LogFiles) return;
  for (const LogFile& file : *config.LogFiles) {
    // An entry without a level_filter gets no warning; only a filter that is given but does not
    // parse does.
    if (file.LevelFilter && !log::ParseLevel(*file.LevelFilter))
      out.warning(fmt::format("level_filter {} of log file {} is no level: default_level is used",
                              util::Quote(*file.LevelFilter), file.Filename));
    checkLogFile(out, file);
  }
}

// ---- unit identity ----------------------------------------------------------------

void checkIdentity(Findings& out, const UnitIdentity& identity) {
  // Stays true only when both values are present and the train type is the served one. The closing
  // ok line relies on this when it dereferences unitNumber.
  bool complete = true;
  if (!identity.trainType) {
    out.warning("VARN_RSU_ZKR_TYPE is not set: the service would end at start with a fatal record");
    complete = false;
  } else {
    std::string upper = *identity.trainType;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the configured value is upper-cased, so its case does not matter, but kServedTrainType
    // itself must hold no lower-case letters to match.
    if (upper != kServedTrainType) {
      out.warning(
          fmt::format("VARN_RSU_ZKR_TYPE is {}: the service ends at once for any train "
                      "type but {}",
                      util::Quote(*identity.trainType), kServedTrainType));
      complete = false;
    }
  }
  if (!identity.unitNumber) {
    out.warning("VARN_RSU_NR is not set: the service would stop at start");
    complete = false;
  }
  if (complete) out.ok(fmt::format("unit {} {}", kServedTrainType, *identity.unitNumber));
}

// Copies the value, so the result does not depend on later changes to the environment. A variable
// set to nothing gives an empty string, not nullopt.
std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string{value};
  return std::nullopt;
}

void print(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
}

// Counts problems alone: a run with warnings but no problem still ends in "configuration OK". One
// gives "1 problem", two give "2 problems".
void printVerdict(std::FILE* out, std::size_t problems) {
  if (problems == 0)
    print(out, "configuration OK");
  else
    print(out, fmt::format("{} problem{}", problems, problems == 1 ? "" : "s"));
}

}  // namespace

std::vector<Finding> CheckConfig(const ServiceConfig& config, const UnitIdentity& identity) {
  Findings out;
  checkPorts(out, config);
  checkTiming(out, config);
  checkEndpoint(out, config.Endpoint);
  checkLink(out, config);
  checkSpool(out, config.ChainMonitoringConfig);
  checkJournal(out, config.OutageJournal);
  checkLogging(out, config.LoggingConfig);
  checkIdentity(out, identity);
  return out.take();
}

std::string FormatFinding(const Finding& finding) {
  switch (finding.severity) {
    case Severity::Ok:
      return "ok: " + finding.text;
    case Severity::Note:
      return "note: " + finding.text;
    case Severity::Warning:
      return "warning: " + finding.text;
    case Severity::Problem:
      // Problem leaves the switch for the return below it, so the function returns a text on every
      // path.
      break;
  }
  return "problem: " + finding.text;
}

int RunConfigCheck(const std::string& path, std::FILE* out) {
  const auto config = readConfig(path);
  // Without a readable configuration there is nothing to check, so the read error becomes the
  // single finding and the verdict counts one problem.
  if (!config) {
    print(out, FormatFinding({Severity::Problem, config.error()}));
    printVerdict(out, 1);
    return 1;
  }
  // These come from the environment of the process running the check, which may differ from the
  // one the service is started with.
  const UnitIdentity identity{environment("VARN_RSU_ZKR_TYPE"), environment("VARN_RSU_NR")};
  const auto findings = CheckConfig(*config, identity);
  for (const Finding& finding : findings)
    print(out, FormatFinding(finding));
  printVerdict(out, static_cast<std::size_t>(std::ranges::count_if(findings, [](const Finding& f) {
                 return f.severity == Severity::Problem;
               })));
  std::fflush(out);
  // Uses the same severity as the count above, so the result is 0 exactly when the verdict says
  // "configuration OK".
  return findings.end() == std::ranges::find(findings, Severity::Problem, &Finding::severity) ? 0
                                                                                              : 1;
}

}  // namespace quillon::app

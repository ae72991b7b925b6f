// quillon-decode: what the service makes of datagrams given as hex text, a
// raw file or a capture file: the report it would send and its spool lines.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/config.hpp"
#include "common/capture.hpp"
#include "common/decode.hpp"
#include "common/defaults.hpp"
#include "common/hex.hpp"
#include "common/options.hpp"
#include "common/report_json.hpp"
#include "morvel/timeformat.hpp"

namespace quillon::tools {
namespace {

// The unit number when neither -unit nor VARN_RSU_NR gives one.
constexpr const char* kPlaceholderUnit = "0000";

// The flag tells the option parser whether a value follows the name; -pretty is the one entry
// without.
constexpr OptionDef kOptions[] = {
    {"hex", true},    {"file", true},      {"pcap", true},     {"kind", true},    {"unit", true},
    {"config", true}, {"port-diag", true}, {"port-swv", true}, {"pretty", false}, {"only", true},
};

constexpr const char* kUsage =
    "usage: quillon-decode (-hex TEXT | -file PATH | -pcap PATH) [options]\n"
    "Prints, per datagram, a line starting with '#', the JSON report the service\n"
    "would send and the spool lines it would give.\n\n"
    "  -hex TEXT        one datagram as hex text (blanks, commas, colons and 0x allowed)\n"
    "  -file PATH       one datagram as raw bytes\n"
    "  -pcap PATH       every UDP datagram to the two ports in a capture (tcpdump -w)\n"
    "  -kind diag|swv   the kind of a -hex or -file datagram (default: by its size)\n"
    "  -unit N          unit number (default: VARN_RSU_NR, else 0000)\n"
    "  -config FILE     take port_diag and port_swv from the service's configuration\n"
    "  -port-diag N     diagnostic port (default 5000)\n"
    "  -port-swv N      software-version port (default 5001)\n"
    "  -pretty          pretty-print the JSON\n"
    "  -only json|spool print only the report or only the spool lines\n\n"
    "Exit status: 0 all decoded, 1 a datagram skipped or the capture damaged, 2 usage.\n";

// What run has settled before a datagram is decoded. Both outputs are on until -only turns one
// off.
struct Settings {
  std::string unit;
  int diagPort = kProductionDiagPort;
  int swvPort = kProductionSwvPort;
  bool pretty = false;
  bool json = true;
  bool spool = true;
};

// Flushing stdout first keeps a message in its place after the reports already printed when both
// streams go to the same terminal or file.
void complain(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "quillon-decode: %s\n", text.c_str());
}

// Prints one datagram's report and lines; false when it was skipped.
bool printDecoded(const Settings& settings, const std::string& label, DatagramKind kind,
                  const std::vector<std::uint8_t>& bytes,
                  std::chrono::system_clock::time_point time) {
  // BuildReport is reached with the exact size for the kind. A kind forced by -kind is not checked
  // against the size before this point.
  if (bytes.size() != DatagramSize(kind)) {
    complain(fmt::format("{}: {} datagram of {} bytes, expected {}: skipped", label,
                         DatagramKindName(kind), bytes.size(), DatagramSize(kind)));
    return false;
  }
  auto report = BuildReport(kind, bytes, settings.unit, time);
  if (!report) {
    complain(fmt::format("{}: {}: skipped", label, report.error()));
    return false;
  }
  // Output is gathered in one string and written at the end, so a failure in the spool lines
  // prints no half-finished report, not even its JSON.
  std::string out =
      fmt::format("# {}: {} datagram, {} bytes\n", label, DatagramKindName(kind), bytes.size());
  if (settings.json) {
    const std::string body = morvel::ToJson(*report);
    out += (settings.pretty ? PrettyJson(body) : body) + "\n";
  }
  if (settings.spool) {
    auto lines = SpoolLines(*report);
    if (!lines) {
      complain(fmt::format("{}: spool lines: {}", label, lines.error()));
      return false;
    }
    for (const auto& line : *lines)
      out += line + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return true;
}

// Used for -hex and -file; a capture tells the kind by port. A forced kind is taken without
// looking at the size, and otherwise the size decides.
std::optional<DatagramKind> kindOf(const std::optional<DatagramKind>& forced, std::size_t size,
                                   const std::string& label) {
  if (forced) return forced;
  if (auto kind = KindBySize(size)) return kind;
  complain(
      fmt::format("{}: {} bytes is neither a diagnostic ({}) nor a software-version ({}) "
                  "datagram: skipped",
                  label, size, DatagramSize(DatagramKind::Diag), DatagramSize(DatagramKind::Swv)));
  return std::nullopt;
}

// Returns the exit status: 2 when the file cannot be opened, 1 when a datagram was skipped or
// reading broke off, else 0. Finding no datagram for the two ports brings a message but does not
// change the status.
int decodeCapture(const Settings& settings, const std::string& path) {
  auto capture = CaptureFile::Open(path);
  if (!capture) {
    complain(fmt::format("{}: {}", path, capture.error()));
    return 2;
  }
  bool allGood = true;
  std::size_t found = 0;
  std::size_t packets = 0;
  for (;;) {
    // Next has three outcomes: an error, an empty result at the end of the capture, or a packet.
    // The error is tested first because the inner value exists only without one.
    auto packet = capture->Next();
    if (!packet) {
      // A capture cut short (a full disk, a killed tcpdump): what came before stands.
      complain(fmt::format("{}: after packet {}: {}: reading ends", path, packets, packet.error()));
      allGood = false;
      break;
    }
    if (!*packet) break;
    packets = (*packet)->Number;
    auto datagram = ExtractUdp(capture->LinkType(), (*packet)->Frame);
    // Frames that yield no UDP datagram are passed over without a message and do not affect the
    // exit status.
    if (!datagram) continue;
    std::optional<DatagramKind> kind;
    // The destination port alone decides the kind. If both ports are set to the same number, the
    // diagnostic kind wins.
    if (datagram->DestinationPort == settings.diagPort)
      kind = DatagramKind::Diag;
    else if (datagram->DestinationPort == settings.swvPort)
      kind = DatagramKind::Swv;
    if (!kind) continue;
    // Counted before the checks below, so a datagram that gets skipped does not also bring the "no
    // datagram" message.
    ++found;
    const std::string label = fmt::format("packet {} at {} from {} to {}", (*packet)->Number,
                                          morvel::ToMVTimestamp((*packet)->Time), datagram->Source,
                                          datagram->Destination);
    if (datagram->Fragmented) {
      complain(fmt::format("{}: fragmented datagram, not reassembled: skipped", label));
      allGood = false;
      continue;
    }
    // A capture may store less of a packet than was sent. Length is the full size, so 60 bytes
    // held of 100 are reported as a cut capture rather than as a datagram of the wrong size.
    if (datagram->Payload.size() < datagram->Length) {
      complain(fmt::format("{}: only {} of {} bytes captured: skipped", label,
                           datagram->Payload.size(), datagram->Length));
      allGood = false;
      continue;
    }
    // printDecoded stands on the left of && so that it runs even after an earlier failure. The
    // packet's own time is passed on, so the report is dated by the capture, not by the present.
    allGood = printDecoded(settings, label, *kind, datagram->Payload, (*packet)->Time) && allGood;
  }
  if (found == 0)
    complain(fmt::format("{}: no datagram to port {} or {} in {} packets", path, settings.diagPort,
                         settings.swvPort, packets));
  return allGood ? 0 : 1;
}

int run(int argc, char** argv) {
  auto options = ParseOptions(std::span{argv, static_cast<std::size_t>(argc)}, kOptions);
  if (!options) {
    complain(options.error());
    std::fputs(kUsage, stderr);
    return 2;
  }
  Settings settings;
  // A variable that is set but empty still counts and gives an empty unit. -unit is read later and
  // replaces either value.
  if (const char* unit = std::getenv("VARN_RSU_NR"))
    settings.unit = unit;
  else
    settings.unit = kPlaceholderUnit;

  std::optional<std::pair<std::string, std::string>> input;  // option, value
  std::optional<DatagramKind> forcedKind;
  // Held apart from settings until the loop is done, since -config writes settings directly.
  std::optional<int> diagPort, swvPort;
  for (const auto& [name, value] : *options) {
    if (name == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (name == "hex" || name == "file" || name == "pcap") {
      // Refuses a second input of any kind, the same option given twice included.
      if (input) {
        complain("give one of -hex, -file and -pcap");
        return 2;
      }
      input = {name, value};
    } else if (name == "kind") {
      if (value != "diag" && value != "swv") {
        complain("-kind is diag or swv");
        return 2;
      }
      forcedKind = value == "diag" ? DatagramKind::Diag : DatagramKind::Swv;
    } else if (name == "unit") {
      settings.unit = value;
    } else if (name == "config") {
      auto config = app::readConfig(value);
      if (!config) {
        complain(config.error());
        return 2;
      }
      settings.diagPort = static_cast<int>(config->NvrDiagPort);
      settings.swvPort = static_cast<int>(config->NvrSwvPort);
    } else if (name == "port-diag" || name == "port-swv") {
      auto port = ParseInteger(value, 1, 65535);
      if (!port) {
        complain(fmt::format("-{}: {}", name, port.error()));
        return 2;
      }
      (name == "port-diag" ? diagPort : swvPort) = static_cast<int>(*port);
    } else if (name == "pretty") {
      settings.pretty = true;
    } else if (name == "only") {
      if (value != "json" && value != "spool") {
        complain("-only is json or spool");
        return 2;
      }
      settings.json = value == "json";
      settings.spool = value == "spool";
    }
  }
  // Flags win over the configuration file, whatever their order.
  if (diagPort) settings.diagPort = *diagPort;
  if (swvPort) settings.swvPort = *swvPort;
  if (!input) {
    complain("give one of -hex, -file and -pcap");
    std::fputs(kUsage, stderr);
    return 2;
  }

  const auto& [source, value] = *input;
  // A capture brings its own kinds and times, so -kind has no effect on this path.
  if (source == "pcap") return decodeCapture(settings, value);

  std::vector<std::uint8_t> bytes;
  std::string label;
  if (source == "hex") {
    auto parsed = ParseHex(value);
    if (!parsed) {
      complain(fmt::format("-hex: {}", parsed.error()));
      return 2;
    }
    bytes = std::move(*parsed);
    label = "hex";
  } else {
    std::ifstream in{value, std::ios::binary};
    if (!in) {
      complain(fmt::format("{}: cannot open", value));
      return 2;
    }
    // istreambuf_iterator hands over the raw bytes; istream_iterator would skip those that look
    // like white space.
    bytes.assign(std::istreambuf_iterator<char>{in}, {});
    label = value;
  }
  const auto kind = kindOf(forcedKind, bytes.size(), label);
  if (!kind) return 1;
  // Hex text and raw files carry no time, so the report gets the present one. A skipped datagram
  // ends with status 1, while wrong usage ended with 2 above.
  return printDecoded(settings, label, *kind, bytes, std::chrono::system_clock::now()) ? 0 : 1;
}

}  // namespace
}  // namespace quillon::tools

int main(int argc, char** argv) {
  return quillon::tools::run(argc, argv);
}

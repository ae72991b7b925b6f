// quillon-nvr-sim: sends the recorder's two datagrams to the service's ports
// at set intervals, one short line per datagram on standard output.

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/config.hpp"
#include "common/defaults.hpp"
#include "common/options.hpp"
#include "common/scenario.hpp"
#include "morvel/timeformat.hpp"
#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"

namespace quillon::tools {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// These options take a value each; run appends the scenario options before parsing. A name added
// here also needs a line in kOwnHelp and a branch in run.
constexpr OptionDef kOwnOptions[] = {
    {"host", true},          {"config", true},       {"port-diag", true}, {"port-swv", true},
    {"diag-interval", true}, {"swv-interval", true}, {"duration", true},  {"count", true},
};

const ScenarioOption kOwnHelp[] = {
    {"host", "NAME", "where to send (default 127.0.0.1)"},
    {"config", "FILE", "take port_diag and port_swv from the service's configuration"},
    {"port-diag", "N", "diagnostic port (default 5000)"},
    {"port-swv", "N", "software-version port (default 5001)"},
    {"diag-interval", "S", "seconds between diagnostic datagrams (default 1)"},
    {"swv-interval", "S", "seconds between software-version datagrams (default 5)"},
    {"duration", "S", "stop after this many seconds"},
    {"count", "N", "stop after this many datagrams"},
};

void usage(std::FILE* to) {
  std::string text =
      "usage: quillon-nvr-sim [options]\n"
      "Sends the recorder's diagnostic and software-version datagrams, as a healthy\n"
      "recorder would unless told otherwise. Stops on SIGINT, SIGTERM or SIGHUP.\n\n";
  const auto add = [&text](const ScenarioOption& o) {
    // The inner format joins name and value first, so that the padding applies to the pair and the
    // help texts line up.
    text += fmt::format("  -{:<22} {}\n", fmt::format("{} {}", o.name, o.value), o.help);
  };
  std::ranges::for_each(kOwnHelp, add);
  std::ranges::for_each(kScenarioOptions, add);
  std::fputs(text.c_str(), to);
}

// Owns one UDP socket together with the resolved address it sends to. Resolve is the one way to
// make a usable object; it can be moved but not assigned.
class Destination {
 public:
  static std::expected<Destination, std::string> Resolve(const std::string& host, int port) {
    // hints leaves the address family open, so the name may resolve to IPv4 or IPv6; the first
    // result is used.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
      return std::unexpected(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));
    Destination d;
    d.fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // sockaddr_storage is large enough for either family. The copy has to be made before
    // freeaddrinfo releases the list.
    std::copy_n(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen,
                reinterpret_cast<char*>(&d.address_));
    d.length_ = found->ai_addrlen;
    ::freeaddrinfo(found);
    if (d.fd_ < 0) return std::unexpected("cannot open a UDP socket");
    d.text_ = fmt::format("{}:{}", host, port);
    return d;
  }
  // The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
  Destination(Destination&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        address_(other.address_),
        length_(other.length_),
        text_(std::move(other.text_)) {}
  Destination& operator=(Destination&&) = delete;
  ~Destination() {
    if (fd_ >= 0) ::close(fd_);
  }

  // True means the system took the whole datagram; UDP does not tell whether it arrived.
  bool send(const std::vector<std::uint8_t>& bytes) const {
    const auto sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&address_), length_);
    return sent == static_cast<ssize_t>(bytes.size());
  }
  const std::string& text() const { return text_; }

 private:
  Destination() = default;
  int fd_ = -1;
  sockaddr_storage address_{};
  socklen_t length_ = 0;
  std::string text_;
};

// Describes the bytes that were sent, not the scenario, because the life sign moves on from the
// scenario's value. The size is checked first since a fixed-size span needs exactly that many
// bytes.
std::string diagDetail(const Scenario& scenario, const std::vector<std::uint8_t>& bytes) {
  if (scenario.rawDiag || bytes.size() != nvr::kDiagMessageSize) return "raw bytes";
  const auto message = nvr::decodeDiagMessage(
      std::span<const std::uint8_t, nvr::kDiagMessageSize>{bytes.data(), nvr::kDiagMessageSize});
  const auto off = OffHealthy(message);
  std::string detail = fmt::format("life sign {}", message.SystemLifeSign);
  if (off.empty()) return detail + ", healthy";
  detail += ", off healthy:";
  for (const auto& name : off)
    detail += " " + name;
  return detail;
}

std::string swvDetail(const Scenario& scenario) {
  if (scenario.rawSwv) return "raw bytes";
  return fmt::format("DVRSysSwV {}, DVRSysCfgV {}, DVRIHwV {}", scenario.swv.DVRSysSwV.AsString(),
                     scenario.swv.DVRSysCfgV.AsString(), scenario.swv.DVRIHwV.AsString());
}

// Converting a huge or infinite double to integer clock ticks would overflow, so such delays
// become max(), which the main loop treats as no deadline. The limit of 1e9 seconds is about 31
// years.
Clock::time_point after(Clock::time_point start, Seconds delay) {
  // An infinite silence or interval: a deadline no run reaches.
  if (!std::isfinite(delay.count()) || delay.count() > 1e9) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(delay);
}

int run(int argc, char** argv) {
  std::vector<OptionDef> known{std::begin(kOwnOptions), std::end(kOwnOptions)};
  for (const auto& o : kScenarioOptions)
    known.push_back({o.name, true});
  auto options = ParseOptions(std::span{argv, static_cast<std::size_t>(argc)}, known);
  if (!options) {
    std::fprintf(stderr, "quillon-nvr-sim: %s\n", options.error().c_str());
    usage(stderr);
    return 2;
  }

  std::string host = "127.0.0.1";
  int diagPort = kProductionDiagPort;
  int swvPort = kProductionSwvPort;
  std::optional<Seconds> duration;
  std::optional<long long> count;
  Scenario scenario;
  auto bad = [](const std::string& what) {
    std::fprintf(stderr, "quillon-nvr-sim: %s\n", what.c_str());
    return 2;
  };
  for (const auto& [name, value] : *options) {
    if (name == "help") {
      usage(stdout);
      return 0;
    }
    if (name == "host") {
      host = value;
    } else if (name == "config") {
      auto config = app::readConfig(value);
      if (!config) return bad(config.error());
      diagPort = static_cast<int>(config->NvrDiagPort);
      swvPort = static_cast<int>(config->NvrSwvPort);
    } else if (name == "port-diag" || name == "port-swv") {
      auto port = ParseInteger(value, 1, 65535);
      if (!port) return bad(fmt::format("-{}: {}", name, port.error()));
      (name == "port-diag" ? diagPort : swvPort) = static_cast<int>(*port);
    } else if (name == "diag-interval" || name == "swv-interval" || name == "duration") {
      auto seconds = ParseSeconds(value);
      if (!seconds) return bad(fmt::format("-{}: {}", name, seconds.error()));
      if (name == "duration")
        duration = Seconds{*seconds};
      else if (*seconds < 0.01)
        return bad(fmt::format("-{}: at least 0.01 seconds", name));
      else
        (name == "diag-interval" ? scenario.diagInterval : scenario.swvInterval) =
            Seconds{*seconds};
    } else if (name == "count") {
      auto n = ParseInteger(value, 1, std::numeric_limits<int>::max());
      if (!n) return bad(fmt::format("-count: {}", n.error()));
      count = *n;
    } else if (auto applied = ApplyScenarioOption(scenario, name, value); !applied) {
      return bad(fmt::format("-{}: {}", name, applied.error()));
    }
  }

  auto diagTo = Destination::Resolve(host, diagPort);
  if (!diagTo) return bad(diagTo.error());
  auto swvTo = Destination::Resolve(host, swvPort);
  if (!swvTo) return bad(swvTo.error());

  // The signals that end the run are taken synchronously, between datagrams.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&stopSignals, s);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const auto start = Clock::now();
  const auto end = duration ? after(start, *duration) : Clock::time_point::max();
  auto nextDiag = after(start, scenario.diagSilence);
  auto nextSwv = after(start, scenario.swvSilence);
  std::uint64_t diagSent = 0;
  long long sent = 0;
  for (;;) {
    if (count && sent >= *count) break;
    const auto next = std::min({nextDiag, nextSwv, end});
    if (next == Clock::time_point::max()) {
      // Both kinds silent for good and no end set: only a signal ends this.
      int signal = 0;
      sigwait(&stopSignals, &signal);
      break;
    }
    const auto wait = std::max(next - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    // tv_sec and tv_nsec may be narrower than the count (armhf: tv_nsec is a
    // 32-bit long, tv_sec too without 64-bit time_t). A wait cut short at
    // time_t's end only wakes early, and the loop goes on waiting.
    constexpr long long kNanosPerSecond = 1'000'000'000;
    const timespec timeout{
        .tv_sec = static_cast<std::time_t>(
            std::min<long long>(ns / kNanosPerSecond, std::numeric_limits<std::time_t>::max())),
        .tv_nsec = static_cast<decltype(timespec::tv_nsec)>(ns % kNanosPerSecond)};
    if (sigtimedwait(&stopSignals, nullptr, &timeout) > 0) break;
    const auto now = Clock::now();
    if (now < next) continue;  // woken early by an unrelated signal
    if (next == end) break;

    const bool isDiag = next == nextDiag;
    const auto bytes = isDiag ? DiagDatagram(scenario, diagSent) : SwvDatagram(scenario);
    const Destination& to = isDiag ? *diagTo : *swvTo;
    const bool ok = to.send(bytes);
    const std::string detail = isDiag ? diagDetail(scenario, bytes) : swvDetail(scenario);
    std::string line = fmt::format(
        "{} {:<4} {:>3} B to {}  {}{}\n", morvel::ToMVTimestamp(std::chrono::system_clock::now()),
        isDiag ? "diag" : "swv", bytes.size(), to.text(), detail, ok ? "" : "  (send failed)");
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    ++sent;
    // The schedule keeps its own beat; a late wake-up does not shift it.
    if (isDiag) {
      ++diagSent;
      nextDiag = after(nextDiag, scenario.diagInterval);
    } else {
      nextSwv = after(nextSwv, scenario.swvInterval);
    }
  }
  return 0;
}

}  // namespace
}  // namespace quillon::tools

int main(int argc, char** argv) {
  return quillon::tools::run(argc, argv);
}

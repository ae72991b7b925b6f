// End-to-end load on the built service: a paced stream of diagnostic datagrams
// over loopback UDP, reports counted at a loopback back end; then a bare libcurl
// PUT loop of the same body against the same back end, as the ceiling.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bare_put.hpp"
#include "support/http_backend.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillon::testing::HttpBackend;
using quillon::testing::Process;
using quillon::testing::TempDir;

constexpr unsigned char kDiagDatagram[32] = {
    0x2A, 0x01, 0x80, 0x00, 0x80, 0x20, 0x04, 0x40, 0x40, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
constexpr const char* kEndpointPath = "/api/devicestatus";
// The back end keeps every request body: cap what one run can make it hold.
constexpr std::size_t kBackendBudgetBytes = std::size_t{3} << 29;

// How many requests of `bodyBytes` fit in the back end's share of memory.
long long requestBudget(std::size_t bodyBytes) {
  return static_cast<long long>(kBackendBudgetBytes / std::max<std::size_t>(1, bodyBytes));
}

struct Options {
  long rate = 1000;
  long seconds = 10;
  std::string binary = QUILLON_BINARY;
};

constexpr const char* kUsage =
    "usage: quillon_load [--rate N] [--seconds N] [--binary PATH]\n"
    "  --rate N       diagnostic datagrams per second, 1..100000 (default 1000)\n"
    "  --seconds N    length of each run, 1..120 (default 10)\n"
    "  --binary PATH  the service to drive (default: the one built beside this program)\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

long parseNumber(std::string_view text, long low, long high, std::string_view name) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    throw UsageError(fmt::format("{} must be a whole number from {} to {}", name, low, high));
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg == "--rate" || arg == "--seconds" || arg == "--binary") {
      if (i + 1 >= argc) throw UsageError(fmt::format("{} needs a value", arg));
      value = argv[++i];
    }
    if (arg == "--rate") {
      options.rate = parseNumber(value, 1, 100000, arg);
    } else if (arg == "--seconds") {
      options.seconds = parseNumber(value, 1, 120, arg);
    } else if (arg == "--binary") {
      if (value.empty()) throw UsageError("--binary needs a path");
      options.binary = value;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw UsageError(fmt::format("unknown argument {}", arg));
    }
  }
  return options;
}

// A UDP port that was free a moment ago.
int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free UDP port");
  return ntohs(addr.sin_port);
}

class DatagramSocket {
 public:
  explicit DatagramSocket(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect on UDP failed");
    }
  }
  ~DatagramSocket() { ::close(fd_); }
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Fails while nobody listens yet (a refusal comes back from loopback).
  bool send() const {
    return ::send(fd_, kDiagDatagram, sizeof kDiagDatagram, 0) ==
           static_cast<ssize_t>(sizeof kDiagDatagram);
  }

 private:
  int fd_;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// utime + stime of the whole process, in clock ticks.
long long cpuTicks(int pid) {
  const std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) throw std::runtime_error("cannot read the service's CPU time");
  std::istringstream fields{stat.substr(paren + 1)};
  std::string field;
  long long utime = -1;
  long long stime = -1;
  // After the command come state (field 3) ... utime (14) and stime (15).
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) throw std::runtime_error("cannot read the service's CPU time");
  return utime + stime;
}

struct Memory {
  long rssKiB = -1;
  long hwmKiB = -1;
};

Memory memoryOf(int pid) {
  Memory memory;
  std::istringstream lines{readFile(fmt::format("/proc/{}/status", pid))};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("VmRSS:")) memory.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.hwmKiB = std::stol(line.substr(6));
  }
  if (memory.rssKiB < 0 || memory.hwmKiB < 0) throw std::runtime_error("cannot read memory");
  return memory;
}

// SIGINT, SIGTERM and SIGHUP stay blocked in every thread of ours, so that a stop
// asked of the driver unwinds it and kills the service rather than orphaning it.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void checkInterrupted() {
  sigset_t pending;
  sigpending(&pending);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, sig) == 1) throw std::runtime_error("interrupted");
  }
}

void expectRunning(Process& service) {
  checkInterrupted();
  if (const auto status = service.wait(0ms)) {
    throw std::runtime_error(
        fmt::format("the service ended early with status {}:\n{}", *status, service.err()));
  }
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double secondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct ServiceRun {
  std::string body;
  long long sent = 0;
  long long sendFailures = 0;
  long long delivered = 0;
  double window = 0;
  double cpuSeconds = 0;
  Memory before;
  Memory after;
  bool capped = false;
  bool spoolHasValues = false;
  int exitStatus = -1;
};

struct BareRun {
  long long delivered = 0;
  long long failures = 0;
  double window = 0;
  double cpuSeconds = 0;
  bool budgetReached = false;
};

ServiceRun driveService(const Options& options, HttpBackend& backend) {
  const TempDir dir;
  const auto spoolDir = dir / "spool";
  std::filesystem::create_directories(spoolDir);
  const int diagPort = freeUdpPort();
  int swvPort = freeUdpPort();
  for (int tries = 0; swvPort == diagPort && tries < 10; ++tries)
    swvPort = freeUdpPort();
  if (swvPort == diagPort) throw std::runtime_error("no second free UDP port");

  const auto config = dir / "quillon.yml";
  {
    std::ofstream out{config};
    out << fmt::format(
        "logging:\n  default_level: info\n  stdout_level: error\n"
        "chain_monitoring:\n  spool_directory: {}\n  interval_in_sec: 1\n"
        "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 3600\nhold_down_in_seconds: 0\n"
        "mv_endpoint: {}\n",
        spoolDir.string(), diagPort, swvPort, backend.url(kEndpointPath));
    if (!out) throw std::runtime_error("cannot write the configuration");
  }
  if (::access(options.binary.c_str(), X_OK) != 0) {
    throw std::runtime_error(fmt::format("no service binary at {}", options.binary));
  }

  ServiceRun run;
  // Declared after the folder, so it is killed and reaped before the folder goes.
  Process service{options.binary,
                  {"-config", config.string()},
                  {{"PATH", "/usr/bin:/bin"},
                   {"TZ", "UTC"},
                   {"VARN_RSU_ZKR_TYPE", "KOLT48B"},
                   {"VARN_RSU_NR", "9999"}},
                  dir.path().string()};

  // The spool file comes before the listeners; a report at the back end proves the whole road.
  const auto spoolFile = spoolDir / "quillon.txt";
  const auto upBy = Clock::now() + 10s;
  while (!std::filesystem::exists(spoolFile)) {
    expectRunning(service);
    if (Clock::now() > upBy) throw std::runtime_error("the service wrote no spool file in 10 s");
    std::this_thread::sleep_for(20ms);
  }
  const DatagramSocket socket{diagPort};
  while (!backend.waitForRequests(1, 100ms)) {
    expectRunning(service);
    if (Clock::now() > upBy) throw std::runtime_error("no report at the back end in 10 s");
    socket.send();
  }
  // Late answers to the probes must not count as load.
  std::size_t base = backend.requestCount();
  for (const auto quietBy = Clock::now() + 3s; Clock::now() < quietBy;) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now = backend.requestCount();
    if (now == base) break;
    base = now;
  }
  for (const auto& request : backend.requests()) {
    if (request.method == "PUT" &&
        request.body.find("\"deviceIsAvailable\":true") != std::string::npos) {
      run.body = request.body;
      break;
    }
  }
  if (run.body.empty()) throw std::runtime_error("no diagnostic report among the first requests");

  run.before = memoryOf(service.pid());
  const long long ticksBefore = cpuTicks(service.pid());
  // Half the back end's budget for the service, the rest for the bare loop.
  long long total = options.rate * options.seconds;
  if (const long long cap = requestBudget(run.body.size()) / 2; total > cap) {
    total = cap;
    run.capped = true;
  }
  const auto start = Clock::now();
  for (long long i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start +
                                  std::chrono::nanoseconds(i * 1'000'000'000LL / options.rate));
    if (i % 64 == 0) checkInterrupted();
    if (socket.send()) {
      ++run.sent;
    } else {
      ++run.sendFailures;
    }
  }

  // Drained when all arrived, or nothing came for a second (datagrams beyond the socket buffer are
  // dropped by the kernel and never arrive).
  const std::size_t expected = base + static_cast<std::size_t>(run.sent);
  std::size_t seen = backend.requestCount();
  auto lastArrival = Clock::now();
  for (const auto giveUp = Clock::now() + 15s; seen < expected && Clock::now() < giveUp;) {
    if (Clock::now() - lastArrival > 1s) break;
    checkInterrupted();
    std::this_thread::sleep_for(10ms);
    if (const std::size_t now = backend.requestCount(); now > seen) {
      seen = now;
      lastArrival = Clock::now();
    }
  }
  expectRunning(service);
  run.delivered = static_cast<long long>(seen - base);
  run.window = secondsOf(lastArrival - start);
  run.cpuSeconds = static_cast<double>(cpuTicks(service.pid()) - ticksBefore) /
                   static_cast<double>(::sysconf(_SC_CLK_TCK));
  run.after = memoryOf(service.pid());

  for (const auto spoolBy = Clock::now() + 3s; !run.spoolHasValues && Clock::now() < spoolBy;) {
    run.spoolHasValues = readFile(spoolFile).find("ETH_CCTV_SystemLifeSign") != std::string::npos;
    if (!run.spoolHasValues) std::this_thread::sleep_for(100ms);
  }

  service.signal(SIGTERM);
  const auto status = service.wait(5s);
  if (!status) throw std::runtime_error("the service did not end within 5 s of SIGTERM");
  run.exitStatus = *status;
  if (run.exitStatus != 0) std::fputs(service.err().c_str(), stderr);
  return run;
}

BareRun driveBareCurl(const Options& options, const HttpBackend& backend, const std::string& body,
                      long long budget) {
  BareRun run;
  quillon::bench::BarePut bare{backend.url(kEndpointPath), body};
  const double cpuBefore = threadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  while (Clock::now() < end) {
    checkInterrupted();
    if (run.delivered + run.failures >= budget) {
      run.budgetReached = true;
      break;
    }
    if (bare.put()) {
      ++run.delivered;
    } else {
      ++run.failures;
    }
  }
  run.window = secondsOf(Clock::now() - start);
  run.cpuSeconds = threadCpuSeconds() - cpuBefore;
  return run;
}

double perSecond(long long count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

double microsPer(double seconds, long long count) {
  return count > 0 ? seconds * 1e6 / static_cast<double>(count) : 0;
}

std::string mib(long kib) {
  return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024);
}

int run(const Options& options) {
  HttpBackend backend;
  const ServiceRun service = driveService(options, backend);
  const long long budget = std::max<long long>(
      1000, requestBudget(service.body.size()) - static_cast<long long>(backend.requestCount()));
  const BareRun bare = driveBareCurl(options, backend, service.body, budget);

  const double serviceRate = perSecond(service.delivered, service.window);
  const double bareRate = perSecond(bare.delivered, bare.window);
  fmt::print("offered {} diagnostic datagrams at {}/s for {} s; body {} bytes\n", service.sent,
             options.rate, options.seconds, service.body.size());
  if (service.capped) fmt::print("datagrams capped at {} (back end memory cap)\n", service.sent);
  if (service.sendFailures > 0) fmt::print("datagrams not sent: {}\n", service.sendFailures);
  fmt::print("{:<28}{:>14}{:>16}\n", "", "quillon", "bare libcurl");
  fmt::print("{:<28}{:>14}{:>16}\n", "reports delivered", service.delivered, bare.delivered);
  fmt::print("{:<28}{:>14.2f}{:>16.2f}\n", "over seconds", service.window, bare.window);
  fmt::print("{:<28}{:>14.1f}{:>16.1f}\n", "delivered per second", serviceRate, bareRate);
  fmt::print("{:<28}{:>14.1f}{:>16.1f}\n", "CPU us per report",
             microsPer(service.cpuSeconds, service.delivered),
             microsPer(bare.cpuSeconds, bare.delivered));
  fmt::print("{:<28}{:>14.3f}\n", "ratio quillon / bare",
             bareRate > 0 ? serviceRate / bareRate : 0);
  fmt::print("quillon CPU: {:.2f} s (whole process); bare CPU: the client thread only\n",
             service.cpuSeconds);
  fmt::print("quillon VmRSS {} -> {}, VmHWM {} -> {}\n", mib(service.before.rssKiB),
             mib(service.after.rssKiB), mib(service.before.hwmKiB), mib(service.after.hwmKiB));
  fmt::print("spool file carries the datagram's values: {}\n",
             service.spoolHasValues ? "yes" : "no");
  fmt::print("exit status after SIGTERM: {}\n", service.exitStatus);
  if (bare.failures > 0) fmt::print("bare PUTs that failed: {}\n", bare.failures);
  if (bare.budgetReached)
    fmt::print("bare loop stopped at {} requests (back end memory cap)\n", budget);

  const bool ok = service.exitStatus == 0 && service.delivered > 0 && service.spoolHasValues &&
                  bare.delivered > 0;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const UsageError& e) {
    fmt::print(stderr, "quillon_load: {}\n{}", e.what(), kUsage);
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fmt::print(stderr, "quillon_load: curl_global_init failed\n");
    return 1;
  }
  const sigset_t blocked = stopSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  int status = 1;
  try {
    status = run(options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "quillon_load: {}\n", e.what());
  }
  curl_global_cleanup();
  return status;
}

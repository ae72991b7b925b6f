// End-to-end load on the built service beside a bare libcurl PUT loop, both
// against the same loopback back end (nginx answering 204, started by
// bench/load.sh) and with the same body. For each offered rate the service gets
// a paced stream of diagnostic datagrams over loopback UDP and the bare loop
// makes PUTs at the same pace, in a process of its own; both are measured as
// whole processes. Deliveries are counted in the back end's access logs, one
// two-byte line per request.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bare_put.hpp"
#include "morvel/device_status.hpp"
#include "nvr/nvr_diag.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/channel.hpp"
#include "util/scheduling.hpp"
#include "util/thread_name.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillon::testing::Process;
using quillon::testing::ReadFile;
using quillon::testing::TempDir;

constexpr std::uint8_t kDiagDatagram[32] = {
    0x2A, 0x01, 0x80, 0x00, 0x80, 0x20, 0x04, 0x40, 0x40, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
// Full speed: as fast as each side delivers. The bare loop is not paced; the
// service is offered a datagram whenever fewer than kInFlight are still on
// their way, so the generator spends no core on datagrams the kernel drops.
constexpr long kFullSpeed = 0;
constexpr long long kInFlight = 48;
constexpr auto kFullSpeedTick = 500us;
constexpr auto kIdleWindow = 10s;

struct Options {
  std::vector<long> rates{1000, 2000, 5000, 10000, 15000, kFullSpeed};
  long seconds = 10;
  std::string binary = QUILLON_BINARY;
  std::string backend;      // base URL of the back end
  std::string serviceLog;   // its access log of the service's requests
  std::string bareLog;      // and of the bare loop's
  std::string skeletonLog;  // and of the structure alone's, when given
  long cpu = -1;            // the one CPU every measured process runs on; -1: any
  long runs = 1;            // sweeps over all rates, pooled
};

constexpr const char* kUsage =
    "usage: quillon_load --backend URL --service-log FILE --bare-log FILE\n"
    "                    [--rates LIST] [--seconds N] [--binary PATH] [--skeleton-log FILE]\n"
    "                    [--cpu N] [--runs N]\n"
    "  --rates LIST   offered datagrams per second, comma-separated, 1..100000 or max\n"
    "                 (default 1000,2000,5000,10000,15000,max); --rate N runs one rate\n"
    "  --seconds N    length of each run, 1..120 (default 10)\n"
    "  --runs N       sweep all rates N times, 1..10, and pool each rate's runs\n"
    "                 (default 1): this machine's figures vary from run to run\n"
    "  --binary PATH  the service to drive (default: the one built beside this program)\n"
    "  --skeleton-log FILE  also drive, at 1000/s and full speed, the service's threads and "
    "queues\n"
    "                 with no report in them (the structure's own ceiling)\n"
    "  --cpu N        run the service, the bare loop and the structure alone on CPU N\n"
    "                 only, as a unit with CPUAffinity=N would (default: any CPU)\n"
    "bench/load.sh starts the back end and passes the first three.\n";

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

std::vector<long> parseRates(std::string_view text) {
  std::vector<long> rates;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    rates.push_back(item == "max" ? kFullSpeed : parseNumber(item, 1, 100000, "a rate"));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  if (rates.empty()) throw UsageError("--rates needs at least one rate");
  return rates;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg != "-h" && arg != "--help") {
      if (i + 1 >= argc) throw UsageError(fmt::format("{} needs a value", arg));
      value = argv[++i];
    }
    if (arg == "--rates") {
      options.rates = parseRates(value);
    } else if (arg == "--rate") {
      options.rates = {parseNumber(value, 1, 100000, arg)};
    } else if (arg == "--seconds") {
      options.seconds = parseNumber(value, 1, 120, arg);
    } else if (arg == "--binary") {
      options.binary = value;
    } else if (arg == "--backend") {
      options.backend = value;
    } else if (arg == "--service-log") {
      options.serviceLog = value;
    } else if (arg == "--bare-log") {
      options.bareLog = value;
    } else if (arg == "--skeleton-log") {
      options.skeletonLog = value;
    } else if (arg == "--runs") {
      options.runs = parseNumber(value, 1, 10, arg);
    } else if (arg == "--cpu") {
      options.cpu = parseNumber(value, 0, CPU_SETSIZE - 1, arg);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw UsageError(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.backend.empty() || options.serviceLog.empty() || options.bareLog.empty())
    throw UsageError("--backend, --service-log and --bare-log are needed");
  return options;
}

// Requests the back end has answered on that log: one two-byte line each.
long long answered(const std::string& log) {
  struct stat info {};
  return ::stat(log.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) / 2 : 0;
}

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

  bool send() const {
    return ::send(fd_, kDiagDatagram, sizeof kDiagDatagram, 0) ==
           static_cast<ssize_t>(sizeof kDiagDatagram);
  }

 private:
  int fd_;
};

// utime + stime of the whole process, in seconds.
double cpuSeconds(int pid) {
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) throw std::runtime_error("cannot read the service's CPU time");
  std::istringstream fields{stat.substr(paren + 1)};
  std::string field;
  long long ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long peakRssKiB(int pid) {
  std::istringstream lines{ReadFile(fmt::format("/proc/{}/status", pid))};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  throw std::runtime_error("cannot read the service's memory");
}

// Context switches of all the process's threads, voluntary or not.
long long contextSwitches(int pid) {
  long long switches = 0;
  for (const auto& thread : quillon::testing::ThreadsOf(pid)) {
    std::istringstream lines{ReadFile(thread.folder / "status")};
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return switches;
}

// Run time of each of the process's threads, by thread name, in nanoseconds.
// Threads of one name are summed; a thread that does not name itself has its
// creator's name (curl's resolver threads count as the sender's). A thread
// that ends within a window takes its time with it.
std::map<std::string, long long> threadRunNs(int pid) {
  std::map<std::string, long long> byName;
  for (const auto& thread : quillon::testing::ThreadsOf(pid)) {
    std::istringstream schedstat{ReadFile(thread.folder / "schedstat")};
    long long ns = 0;
    if (schedstat >> ns) byName[thread.name] += ns;  // a thread that ended meanwhile has none
  }
  return byName;
}

// Datagrams the kernel dropped at the UDP socket bound to `port`, IPv4 or IPv6.
long long kernelDrops(int pid, int port) {
  long long drops = 0;
  const std::string local = fmt::format(":{:04X} ", port);
  for (const char* table : {"udp", "udp6"}) {
    std::istringstream lines{ReadFile(fmt::format("/proc/{}/net/{}", pid, table))};
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields{line};
      std::string slot, localAddress, field;
      fields >> slot >> localAddress;
      if ((localAddress + " ").find(local) == std::string::npos) continue;
      while (fields >> field) {
      }
      drops += std::stoll(field);  // the last column
    }
  }
  return drops;
}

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

// The service's body for the load's datagram, as the bare loop PUTs it.
std::string diagnosticBody() {
  ::setenv("VARN_RSU_NR", "9999", 1);
  const std::span<const std::uint8_t, quillon::nvr::kDiagMessageSize> bytes{kDiagDatagram};
  return quillon::morvel::ToJson(
      quillon::nvr::parseDiagMessageToDeviceStatus(quillon::nvr::decodeDiagMessage(bytes)));
}

double secondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The pace of request `i` at `rate`; at full speed there is none.
Clock::time_point dueAt(Clock::time_point start, long long i, long rate) {
  return start + std::chrono::nanoseconds(i * 1'000'000'000LL / rate);
}

struct Row {
  long rate = 0;
  long long offered = 0;
  long long delivered = 0;
  double window = 0;
  double cpu = 0;
  long long drops = 0;
  long long switches = 0;
  std::map<std::string, long long> threadNs{};  // the service's run time by thread name
  long long bareDelivered = 0;
  double bareWindow = 0;
  double bareCpu = 0;
  long bareRssKiB = 0;
};

// Another run of the same rate pooled into `total`: its rates and per-1000
// figures are then those of all runs together.
void pool(Row& total, const Row& run) {
  total.offered += run.offered;
  total.delivered += run.delivered;
  total.window += run.window;
  total.cpu += run.cpu;
  total.drops += run.drops;
  total.switches += run.switches;
  for (const auto& [name, ns] : run.threadNs)
    total.threadNs[name] += ns;
  total.bareDelivered += run.bareDelivered;
  total.bareWindow += run.bareWindow;
  total.bareCpu += run.bareCpu;
  total.bareRssKiB = std::max(total.bareRssKiB, run.bareRssKiB);
}

// Waits until `expected` more requests arrived at `log` since `base`, or none for a second.
std::pair<long long, Clock::time_point> drain(const std::string& log, long long base,
                                              long long expected, Clock::time_point start) {
  long long seen = answered(log) - base;
  auto last = seen > 0 ? Clock::now() : start;
  for (const auto giveUp = Clock::now() + 20s; seen < expected && Clock::now() < giveUp;) {
    if (Clock::now() - last > 1s) break;
    checkInterrupted();
    std::this_thread::sleep_for(10ms);
    if (const long long now = answered(log) - base; now > seen) {
      seen = now;
      last = Clock::now();
    }
  }
  return {seen, last};
}

void driveService(const Options& options, const std::string& log, Process& service, int diagPort,
                  Row& row) {
  const DatagramSocket socket{diagPort};
  const long long base = answered(log);
  const long long dropsBefore = kernelDrops(service.pid(), diagPort);
  const double cpuBefore = cpuSeconds(service.pid());
  const long long switchesBefore = contextSwitches(service.pid());
  const auto threadsBefore = threadRunNs(service.pid());
  const auto start = Clock::now();
  if (row.rate == kFullSpeed) {
    const auto end = start + std::chrono::seconds(options.seconds);
    while (Clock::now() < end) {
      checkInterrupted();
      const long long inFlight = row.offered - (answered(log) - base);
      for (long long n = inFlight; n < kInFlight; ++n) {
        if (socket.send()) ++row.offered;
      }
      std::this_thread::sleep_for(kFullSpeedTick);
    }
  } else {
    const long long total = row.rate * options.seconds;
    for (long long i = 0; i < total; ++i) {
      std::this_thread::sleep_until(dueAt(start, i, row.rate));
      if (i % 64 == 0) checkInterrupted();
      if (socket.send()) ++row.offered;
    }
  }
  const auto [seen, last] = drain(log, base, row.offered, start);
  row.delivered = seen;
  row.window = secondsOf(last - start);
  row.cpu = cpuSeconds(service.pid()) - cpuBefore;
  row.switches = contextSwitches(service.pid()) - switchesBefore;
  for (const auto& [name, ns] : threadRunNs(service.pid())) {
    const auto before = threadsBefore.find(name);
    row.threadNs[name] = ns - (before == threadsBefore.end() ? 0 : before->second);
  }
  row.drops = kernelDrops(service.pid(), diagPort) - dropsBefore;
  if (const auto status = service.wait(0ms))
    throw std::runtime_error(fmt::format("the service ended with status {}", *status));
}

// The bare loop as a process of its own: `quillon_load --bare URL BODYFILE RATE SECONDS`
// prints "delivered failures window".
int bareChild(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string url = argv[2];
  const std::string body = ReadFile(argv[3]);
  const long rate = std::stol(argv[4]);
  const long seconds = std::stol(argv[5]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  long long delivered = 0;
  long long failures = 0;
  double window = 0;
  {
    quillon::bench::BarePut bare{url, body};
    const long long total = rate == kFullSpeed ? -1 : rate * seconds;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (long long i = 0; total < 0 ? Clock::now() < end : i < total; ++i) {
      if (rate != kFullSpeed) std::this_thread::sleep_until(dueAt(start, i, rate));
      if (bare.put()) {
        ++delivered;
      } else {
        ++failures;
      }
    }
    window = secondsOf(Clock::now() - start);
  }
  curl_global_cleanup();
  std::printf("%lld %lld %.6f\n", delivered, failures, window);
  return 0;
}

// The service's threads and queues with no report in them, as a process of
// its own: `quillon_load --skeleton PORT URL BODYFILE`. A listener hands each
// datagram over (capacity 0) to a watchdog thread, which queues it (room for
// 10) for a sender thread making the bare PUT. Runs until it is killed.
int skeletonChild(int argc, char** argv) {
  if (argc != 5) return 2;
  const int port = std::stoi(argv[2]);
  const std::string url = argv[3];
  const std::string body = ReadFile(argv[4]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;

  // Scheduled as the service schedules its threads.
  quillon::util::PreferBatchScheduling();
  using Datagram = std::vector<std::uint8_t>;
  quillon::sync::Channel<Datagram> handOver{0};
  quillon::sync::Channel<Datagram> queue{10};
  const std::jthread sender{[&] {
    quillon::util::NameThisThread("sender");
    quillon::bench::BarePut bare{url, body};
    while (queue.receive({}))
      bare.put();
  }};
  const std::jthread watchdog{[&] {
    quillon::util::NameThisThread("watch-diag");
    for (Datagram datagram;;) {
      if (handOver.receive_for(std::chrono::hours(1), {}, datagram) ==
          quillon::sync::Received::Item)
        queue.send(std::move(datagram));
    }
  }};
  // Read as the service's listener reads: wait first only when the last
  // hand-over found the watchdog waiting or the last read found nothing.
  quillon::util::NameThisThread("listen-diag");
  std::uint8_t buffer[2048];
  bool backlog = true;
  for (pollfd readable{fd, POLLIN, 0};;) {
    if (!backlog) ::poll(&readable, 1, -1);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      backlog = handOver.offer(Datagram(buffer, buffer + n)) == quillon::sync::Sent::AfterWait;
    } else {
      backlog = false;
    }
  }
}

// A program and its arguments, run on `cpu` only when that is 0 or more.
std::pair<std::string, std::vector<std::string>> onCpu(long cpu, std::string program,
                                                       std::vector<std::string> args) {
  if (cpu < 0) return {std::move(program), std::move(args)};
  args.insert(args.begin(), {"-c", std::to_string(cpu), std::move(program)});
  return {"/usr/bin/taskset", std::move(args)};
}

// The structure alone at 1000/s and at full speed, driven as the service is.
std::vector<Row> driveSkeleton(const Options& options, const std::string& bodyFile) {
  const int port = freeUdpPort();
  auto [program, args] =
      onCpu(options.cpu, std::filesystem::read_symlink("/proc/self/exe").string(),
            {"--skeleton", std::to_string(port), options.backend + "/skeleton", bodyFile});
  Process skeleton{program, args, {}};
  const auto upBy = Clock::now() + 10s;
  {
    const DatagramSocket socket{port};
    while (answered(options.skeletonLog) == 0) {
      checkInterrupted();
      if (skeleton.wait(0ms)) throw std::runtime_error("the skeleton ended at start");
      if (Clock::now() > upBy) throw std::runtime_error("no PUT from the skeleton in 10 s");
      socket.send();
      std::this_thread::sleep_for(100ms);
    }
  }
  std::this_thread::sleep_for(1s);
  std::vector<Row> rows{Row{.rate = 1000}, Row{.rate = kFullSpeed}};
  for (long run = 1; run <= options.runs; ++run) {
    for (Row& total : rows) {
      Row row{.rate = total.rate};
      driveService(options, options.skeletonLog, skeleton, port, row);
      pool(total, row);
    }
  }
  return rows;
}

void driveBare(const Options& options, const std::string& bodyFile, Row& row) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string rate = std::to_string(row.rate);
  const std::string seconds = std::to_string(options.seconds);
  const std::string url = options.backend + "/bare";
  // Made before the fork: the child only execs.
  const auto [program, args] =
      onCpu(options.cpu, std::filesystem::read_symlink("/proc/self/exe").string(),
            {"--bare", url, bodyFile, rate, seconds});
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const sigset_t none{};
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the bare loop failed");
  long long failures = 0;
  std::istringstream fields{text};
  fields >> row.bareDelivered >> failures >> row.bareWindow;
  const auto seconds_of = [](timeval tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  row.bareCpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  row.bareRssKiB = usage.ru_maxrss;
  if (failures > 0) fmt::print("bare PUTs that failed at {}/s: {}\n", row.rate, failures);
}

double perSecond(long long count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

double msPerThousand(double cpu, long long count) {
  return count > 0 ? cpu * 1e6 / static_cast<double>(count) : 0;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

std::string rateName(long rate) {
  return rate == kFullSpeed ? std::string{"max"} : std::to_string(rate);
}

int run(const Options& options) {
  const TempDir dir;
  const auto spoolDir = dir / "spool";
  std::filesystem::create_directories(spoolDir);
  const int diagPort = freeUdpPort();
  int swvPort = freeUdpPort();
  while (swvPort == diagPort)
    swvPort = freeUdpPort();
  const auto config = dir / "quillon.yml";
  {
    std::ofstream out{config};
    out << fmt::format(
        "logging:\n  default_level: info\n  stdout_level: error\n"
        "chain_monitoring:\n  spool_directory: {}\n  interval_in_sec: 5\n"
        "port_diag: {}\nport_swv: {}\ntimeout_in_seconds: 3600\nhold_down_in_seconds: 0\n"
        "mv_endpoint: {}/service\n",
        spoolDir.string(), diagPort, swvPort, options.backend);
    if (!out) throw std::runtime_error("cannot write the configuration");
  }
  if (::access(options.binary.c_str(), X_OK) != 0)
    throw std::runtime_error(fmt::format("no service binary at {}", options.binary));

  auto [program, args] = onCpu(options.cpu, options.binary, {"-config", config.string()});
  Process service{program,
                  args,
                  {{"PATH", "/usr/bin:/bin"},
                   {"TZ", "UTC"},
                   {"VARN_RSU_ZKR_TYPE", "KOLT48B"},
                   {"VARN_RSU_NR", "9999"}},
                  dir.path().string()};

  // A report at the back end proves the whole road; its body is the bare loop's.
  const auto spoolFile = spoolDir / "quillon.txt";
  const auto upBy = Clock::now() + 10s;
  while (!std::filesystem::exists(spoolFile)) {
    checkInterrupted();
    if (service.wait(0ms)) throw std::runtime_error("the service ended at start");
    if (Clock::now() > upBy) throw std::runtime_error("the service wrote no spool file in 10 s");
    std::this_thread::sleep_for(20ms);
  }
  {
    const DatagramSocket socket{diagPort};
    while (answered(options.serviceLog) == 0) {
      checkInterrupted();
      if (Clock::now() > upBy) throw std::runtime_error("no report at the back end in 10 s");
      socket.send();
      std::this_thread::sleep_for(100ms);
    }
  }
  std::this_thread::sleep_for(1s);
  const std::string body = diagnosticBody();
  const auto bodyFile = dir / "body.json";
  std::ofstream{bodyFile, std::ios::binary} << body;

  std::vector<Row> rows;
  for (const long rate : options.rates)
    rows.push_back(Row{.rate = rate});
  // Whole sweeps one after the other, so that a slow spell of the machine
  // falls on several rates rather than on every run of one.
  for (long run = 1; run <= options.runs; ++run) {
    for (Row& total : rows) {
      Row row{.rate = total.rate};
      driveService(options, options.serviceLog, service, diagPort, row);
      driveBare(options, bodyFile.string(), row);
      pool(total, row);
      fmt::print(stderr, "done: {}/s, run {} of {}\n", rateName(total.rate), run, options.runs);
    }
  }
  std::vector<Row> skeleton;
  if (!options.skeletonLog.empty()) {
    skeleton = driveSkeleton(options, bodyFile.string());
    fmt::print(stderr, "done: the structure alone\n");
  }
  const double idleBefore = cpuSeconds(service.pid());
  std::this_thread::sleep_for(kIdleWindow);
  const double idle = cpuSeconds(service.pid()) - idleBefore;
  const long serviceRss = peakRssKiB(service.pid());
  const bool spoolHasValues =
      ReadFile(spoolFile).find("ETH_CCTV_SystemLifeSign") != std::string::npos;
  service.signal(SIGTERM);
  const auto status = service.wait(5s);

  fmt::print(
      "body {} bytes, {} s per rate and run, {} run{} pooled; CPU and peak RSS of whole "
      "processes; {}\n",
      body.size(), options.seconds, options.runs, options.runs == 1 ? "" : "s",
      options.cpu < 0 ? std::string{"on any CPU"}
                      : fmt::format("each on CPU {} only", options.cpu));
  fmt::print("{:>7} | {:>9} {:>9} {:>6} | {:>8} {:>8} {:>6} | {:>7} {:>9} | {:>8}\n", "offered",
             "delivered", "/s", "", "CPU ms", "/1000", "", "kernel", "delivered", "switches");
  fmt::print("{:>7} | {:>9} {:>9} {:>6} | {:>8} {:>8} {:>6} | {:>7} {:>9} | {:>8}\n", "/s",
             "quillon", "bare", "ratio", "quillon", "bare", "ratio", "drops", "fraction",
             "/report");
  double bestService = 0;
  double bestBare = 0;
  long bareRss = 0;
  for (const Row& row : rows) {
    const double service = perSecond(row.delivered, row.window);
    const double bare = perSecond(row.bareDelivered, row.bareWindow);
    const double serviceCpu = msPerThousand(row.cpu, row.delivered);
    const double bareCpu = msPerThousand(row.bareCpu, row.bareDelivered);
    bestService = std::max(bestService, service);
    bestBare = std::max(bestBare, bare);
    bareRss = std::max(bareRss, row.bareRssKiB);
    fmt::print(
        "{:>7} | {:>9.0f} {:>9.0f} {:>6.3f} | {:>8.0f} {:>8.0f} {:>6.2f} | {:>7} {:>9.4f} | "
        "{:>8.2f}\n",
        rateName(row.rate), service, bare, ratio(service, bare), serviceCpu, bareCpu,
        ratio(serviceCpu, bareCpu), row.drops,
        ratio(static_cast<double>(row.delivered), static_cast<double>(row.offered)),
        ratio(static_cast<double>(row.switches), static_cast<double>(row.delivered)));
  }
  fmt::print("best delivered/s: quillon {:.0f}, bare {:.0f}, ratio {:.3f}\n", bestService, bestBare,
             ratio(bestService, bestBare));
  // Where a report's CPU goes: each thread's run time per delivered report.
  const auto byThread = [](const Row& row) {
    std::string text;
    for (const auto& [name, ns] : row.threadNs) {
      const double us = row.delivered > 0
                            ? static_cast<double>(ns) / 1000 / static_cast<double>(row.delivered)
                            : 0;
      if (us >= 0.5) text += fmt::format(" {} {:.0f},", name, us);
    }
    if (!text.empty()) text.pop_back();
    return text;
  };
  for (const Row& row : rows)
    fmt::print("CPU us per report by thread at {}/s:{}\n", rateName(row.rate), byThread(row));
  for (const Row& row : skeleton) {
    const double rate = perSecond(row.delivered, row.window);
    const double cpu = msPerThousand(row.cpu, row.delivered);
    // Beside the bare loop at the same offered rate, when that rate was run.
    const auto bare = std::find_if(rows.begin(), rows.end(),
                                   [&](const Row& other) { return other.rate == row.rate; });
    const std::string beside =
        bare == rows.end()
            ? std::string{"no bare loop at this rate"}
            : fmt::format("{:.3f} and {:.2f} of the bare loop's",
                          ratio(rate, perSecond(bare->bareDelivered, bare->bareWindow)),
                          ratio(cpu, msPerThousand(bare->bareCpu, bare->bareDelivered)));
    fmt::print(
        "the structure alone at {}/s (hand-over, queue of 10, bare PUT; no report): "
        "{:.0f}/s, CPU {:.0f} ms/1000 ({}), {} kernel drops, {:.2f} switches/report\n",
        rateName(row.rate), rate, cpu, beside, row.drops,
        ratio(static_cast<double>(row.switches), static_cast<double>(row.delivered)));
    fmt::print("  by thread (us per report):{}\n", byThread(row));
  }
  fmt::print("peak RSS: quillon {:.1f} MiB, bare {:.1f} MiB\n",
             static_cast<double>(serviceRss) / 1024, static_cast<double>(bareRss) / 1024);
  fmt::print("idle CPU: quillon {:.2f} % over {} s ({:.0f} ms; a spool pass every 5 s)\n",
             100 * idle / secondsOf(std::chrono::duration_cast<Clock::duration>(kIdleWindow)),
             kIdleWindow.count(), idle * 1000);
  fmt::print("spool file carries the datagram's values: {}\n", spoolHasValues ? "yes" : "no");
  fmt::print("exit status after SIGTERM: {}\n", status ? std::to_string(*status) : "none in 5 s");
  return status == 0 && spoolHasValues ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view{argv[1]} == "--bare") return bareChild(argc, argv);
  if (argc > 1 && std::string_view{argv[1]} == "--skeleton") return skeletonChild(argc, argv);
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const UsageError& e) {
    fmt::print(stderr, "quillon_load: {}\n{}", e.what(), kUsage);
    return 2;
  }
  const sigset_t blocked = stopSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  int status = 1;
  try {
    status = run(options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "quillon_load: {}\n", e.what());
  }
  return status;
}

/*
 * Reads what a running process has cost from its files under /proc. Each call parses them afresh;
 * apart from the peak memory the results are running totals, so the cost of a stretch of work is
 * the difference between two calls.
 */
#include "support/proc_stats.hpp"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillon::testing {

namespace {

std::string procFile(int pid, const std::string& name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

}  // namespace

double CpuSeconds(int pid) {
  const std::string stat = procFile(pid, "stat");
  // The command name in brackets may hold spaces: fields count from its end.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) throw std::runtime_error("cannot read the process's CPU time");
  std::istringstream fields{stat.substr(paren + 1)};
  std::string field;
  long long ticks = 0;
  // The first field after the bracket is number 3, the process state.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stoll(field);  // utime, stime
  }
  // Ticks to seconds: 150 user and 50 system ticks at 100 per second give 2.0.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long PeakRssKiB(int pid) {
  std::istringstream lines{procFile(pid, "status")};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  throw std::runtime_error("cannot read the process's memory");
}

namespace {

long long SwitchesOf(int pid, bool involuntaryToo) {
  long long switches = 0;
  // The status file of the process itself counts only its main thread, so those of the threads are
  // added up.
  for (const auto& thread : ThreadsOf(pid)) {
    std::istringstream lines{ReadFile(thread.folder / "status")};
    for (std::string line; std::getline(lines, line);) {
      // Matching at the start of the line keeps the two counters apart, since "nonvoluntary"
      // contains "voluntary".
      if (line.starts_with("voluntary_ctxt_switches:") ||
          (involuntaryToo && line.starts_with("nonvoluntary_ctxt_switches:")))
        switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return switches;
}

}  // namespace

long long ContextSwitches(int pid) {
  return SwitchesOf(pid, true);
}

long long VoluntarySwitches(int pid) {
  return SwitchesOf(pid, false);
}

std::map<std::string, long long> ThreadRunNs(int pid) {
  std::map<std::string, long long> byName;
  for (const auto& thread : ThreadsOf(pid)) {
    std::istringstream schedstat{ReadFile(thread.folder / "schedstat")};
    long long ns = 0;
    if (schedstat >> ns) byName[thread.name] += ns;  // a thread that ended meanwhile has none
  }
  return byName;
}

long long KernelDrops(int pid, int port) {
  long long drops = 0;
  char local[16];
  // The tables show ports as four upper-case hex digits: 8080 becomes ":1F90 ". The closing space
  // pairs with the one appended to the address below.
  std::snprintf(local, sizeof local, ":%04X ", static_cast<unsigned>(port));
  // These tables list the whole network namespace, so any socket on this port counts, not just
  // those of `pid`.
  for (const char* table : {"net/udp", "net/udp6"}) {
    std::istringstream lines{procFile(pid, table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields{line};
      std::string slot, localAddress, field;
      fields >> slot >> localAddress;
      if ((localAddress + " ").find(local) == std::string::npos) continue;
      // When the line runs out, `field` still holds the last value read.
      while (fields >> field) {
      }
      drops += std::stoll(field);  // the last column
    }
  }
  return drops;
}

}  // namespace quillon::testing

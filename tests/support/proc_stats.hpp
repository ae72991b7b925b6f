#pragma once
// Figures of a running process as /proc shows them, for the load driver and
// the black-box runs. Each throws std::runtime_error when the figure cannot be
// read (the process has ended, or /proc hides it).

#include <map>
#include <string>

namespace quillon::testing {

// User and system CPU time of the whole process, in seconds.
double CpuSeconds(int pid);

// Peak resident memory of the process (VmHWM), in KiB.
long PeakRssKiB(int pid);

// Context switches of all the process's threads, voluntary or not.
long long ContextSwitches(int pid);

// Voluntary context switches of all the process's threads: how often they slept.
long long VoluntarySwitches(int pid);

// Run time of each of the process's threads, by thread name, in nanoseconds.
// Threads of one name are summed; a thread that does not name itself has its
// creator's name. A thread that ends before it is looked at takes its time with it.
// Finer than CpuSeconds, whose clock ticks make a quiet 30 s read 0 or 10 ms.
std::map<std::string, long long> ThreadRunNs(int pid);

// Datagrams the kernel dropped at the UDP sockets of the process's network
// namespace bound to `port`, IPv4 and IPv6 together.
long long KernelDrops(int pid, int port);

}  // namespace quillon::testing

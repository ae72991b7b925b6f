#pragma once
// The bare libcurl PUT loop the service is measured against, run as a
// process of its own so that its CPU and memory are its alone. The driver
// runs itself as the child: `quillon_load --bare URL BODYFILE RATE SECONDS`.

#include <string>
#include <utility>
#include <vector>

namespace quillon::load {

inline constexpr const char* kBareLoopFlag = "--bare";

// The child's main: PUTs the body at `RATE` a second (kFullSpeed: unpaced) for
// `SECONDS`, then prints "delivered failures window" on standard output.
int BareLoopMain(int argc, char** argv);

struct BareRun {
  long long delivered = 0;
  long long failures = 0;
  double window = 0;  // seconds from the first PUT to the end of the last
  double cpu = 0;     // user and system seconds of the whole child
  long rssKiB = 0;    // its peak resident memory
};

// Runs the bare loop as a child on `cpu` (-1: any) and waits for it. Throws
// std::runtime_error when it cannot start or does not end well.
BareRun RunBareLoop(const std::string& url, const std::string& bodyFile, long rate, long seconds,
                    long cpu);

// `program` and `args` as run on `cpu` only (through taskset) when that is 0 or more.
std::pair<std::string, std::vector<std::string>> OnCpu(long cpu, std::string program,
                                                       std::vector<std::string> args);

}  // namespace quillon::load

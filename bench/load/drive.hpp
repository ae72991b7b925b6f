#pragma once
// Drives the running service: a paced stream of diagnostic datagrams over
// loopback UDP, counted again at the back end's access log (one two-byte line
// per request), with the service's own figures from /proc around it.

#include <signal.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "load/options.hpp"
#include "support/process.hpp"

namespace quillon::load {

// The one datagram the load is made of: a healthy recorder's diagnostic.
std::span<const std::uint8_t, 32> DiagDatagram() noexcept;

// A UDP port on loopback that was free a moment ago.
int FreeUdpPort();

// Requests the back end has answered on that access log.
long long Answered(const std::string& log);

// SIGINT, SIGTERM and SIGHUP: blocked in the driver, seen by CheckInterrupted.
sigset_t StopSignals();
// Throws std::runtime_error("interrupted") once a stop signal is pending.
void CheckInterrupted();

// A datagram socket connected to a loopback port. Throws when it cannot be made.
class DatagramSocket {
 public:
  explicit DatagramSocket(int port);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Sends the load's datagram; false when the kernel did not take it.
  bool send() const;

 private:
  int fd_;
};

// What one run at one offered rate did to the service.
struct ServiceRun {
  long long offered = 0;
  long long delivered = 0;
  double window = 0;  // seconds from the first datagram to the last delivery
  double cpu = 0;     // seconds of the whole process
  long long drops = 0;
  long long switches = 0;
  std::map<std::string, long long> threadNs{};  // run time by thread name
};

// Offers the service datagrams on `diagPort` at `rate` (kFullSpeed: as fast as
// it delivers) for `seconds`, then waits for the deliveries to stop at `log`.
// Throws when the service has ended meanwhile.
ServiceRun DriveService(long rate, long seconds, const std::string& log, testing::Process& service,
                        int diagPort);

}  // namespace quillon::load

#pragma once
// Tells when a listener falls behind: datagrams dropped as stale, and those
// the kernel dropped for want of room. One warning when such losses begin, one
// with their counts when a fresh datagram comes without a new loss. Used by
// one thread.

#include <cstdint>

#include "health/health.hpp"

namespace quillon::udp {

class LossWatch {
 public:
  // Counts the losses as `kind` in the process's health counters too; Diag
  // until this is called.
  void SetKind(health::Kind kind) noexcept { kind_ = kind; }

  // One datagram read: `stale` when it is dropped for its age, `dropCount`
  // the socket's drop count as of its arrival.
  void Read(bool stale, std::uint32_t dropCount) noexcept;

 private:
  health::Kind kind_ = health::Kind::Diag;
  std::uint32_t lastDropCount_ = 0;  // a new socket has dropped nothing
  bool losing_ = false;
  std::uint64_t stale_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace quillon::udp

#pragma once
// The listener counts into the process's health counters, which other cases
// of the same run add to as well: a case reads what it caused as a difference.

#include <cstddef>

#include "health/health.hpp"

namespace quillon::udp {

inline health::KindCounts ProcessCounts(health::Kind kind) {
  return health::Process().Take().kinds[static_cast<std::size_t>(kind)];
}

// What the process counted as `kind` since `before` was read.
inline health::KindCounts CountedSince(const health::KindCounts& before, health::Kind kind) {
  const health::KindCounts now = ProcessCounts(kind);
  return {.received = now.received - before.received,
          .wrongSize = now.wrongSize - before.wrongSize,
          .heldDown = now.heldDown - before.heldDown,
          .stale = now.stale - before.stale,
          .overflow = now.overflow - before.overflow,
          .silent = now.silent};
}

}  // namespace quillon::udp

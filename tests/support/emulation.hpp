#pragma once
// Whether the tests run under a user-mode emulator (a cross build's). It
// passes system calls on to the host kernel in its own way: the host's call
// numbers in /proc, its own thread's scheduling, and socket options it refuses.
// A case that looks at such things skips there, saying why.

#include <gtest/gtest.h>

namespace quillon::testing {

#ifdef QUILLON_UNDER_EMULATION
inline constexpr bool kUnderEmulation = true;
#else
inline constexpr bool kUnderEmulation = false;
#endif

}  // namespace quillon::testing

// In a test body: skips it, with `why`, under emulation only.
#define QUILLON_SKIP_UNDER_EMULATION(why) \
  if (::quillon::testing::kUnderEmulation) GTEST_SKIP() << "under emulation: " << (why)

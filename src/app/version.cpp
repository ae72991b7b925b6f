#include "app/version.hpp"

#include <fmt/format.h>

// Set by the build for this file alone, so a new commit recompiles nothing else.
#ifndef QUILLON_VERSION
#error "QUILLON_VERSION must be defined by the build"
#endif
#ifndef QUILLON_COMMIT
#define QUILLON_COMMIT ""
#endif

namespace quillon::app {

std::string_view ProjectVersion() noexcept {
  return QUILLON_VERSION;
}

std::string_view BuildCommit() noexcept {
  return QUILLON_COMMIT;
}

std::string VersionText() {
  if (BuildCommit().empty()) return fmt::format("quillon {}", ProjectVersion());
  return fmt::format("quillon {} (commit {})", ProjectVersion(), BuildCommit());
}

}  // namespace quillon::app

#pragma once
// What this build is: the project's version and, where the build knew it, the commit.

#include <string>
#include <string_view>

namespace quillon::app {

// The project's version, e.g. "0.1.0".
std::string_view ProjectVersion() noexcept;
// The commit the build was configured from; empty when the build did not know it.
std::string_view BuildCommit() noexcept;
// "quillon 0.1.0 (commit 1a2b3c4d5e6f)", or "quillon 0.1.0" without a commit.
std::string VersionText();

}  // namespace quillon::app

#pragma once
// Test hooks of the process-wide logger. Not used by the service itself.

#include <functional>
#include <optional>
#include <string_view>

#include "log/log.hpp"

namespace quillon::log::testing {

// Sees every record that passes the level gate, before the sinks, on the
// logging thread. An empty hook removes it; once SetHook returns, the old
// hook is no longer running.
using Hook =
    std::function<void(Level, std::string_view message, std::optional<std::string_view> error)>;
void SetHook(Hook hook);

// Sets the level gate directly.
void SetLevel(Level level);

// Puts the logger back into its start-up state: level info, no sinks, primary
// output standard error in the terminal form when that is a terminal, else
// the text line form. `stdoutFd` and `stderrFd` (not owned) then stand for
// standard output and standard error: for standard-output sinks made later,
// the primary output, "Failed to fire hook" and Stop; each is taken for the
// journal when JOURNAL_STREAM names it now. The hook is kept.
void Reset(int stdoutFd = 1, int stderrFd = 2);

}  // namespace quillon::log::testing

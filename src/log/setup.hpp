#pragma once
// Set-up of the process-wide logger. The service's set-up calls these once,
// before it starts other threads; records may be logged throughout.

#include <memory>
#include <string_view>

#include "log/line_format.hpp"
#include "log/log.hpp"
#include "log/sink.hpp"

namespace quillon::log {

// Sets the level gate.
void SetLevel(Level level) noexcept;
// From now on the primary output writes nowhere.
void DiscardPrimaryOutput() noexcept;
void SetPrimaryForm(LineForm form) noexcept;
// Appends `sink` to the sink list; it sees every later record it accepts.
void AttachSink(std::shared_ptr<Sink> sink);
// A text-line sink on the process's standard output (never coloured).
std::shared_ptr<Sink> MakeStdoutSink(Level threshold);
// Writes a warning line to standard error whatever the gate and the primary
// output are, in the form standard error has before the set-up.
void WarnOnStandardError(std::string_view message) noexcept;
// Writes `line` as it stands to the logger's standard error, with one write;
// when that is the journal, after the priority prefix of `level`.
void WriteStandardError(Level level, std::string_view line) noexcept;

}  // namespace quillon::log

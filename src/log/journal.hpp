#pragma once
// The journal's stream protocol: under a service manager that connects
// standard output (or error) to the journal, each line may start with its
// syslog priority in angle brackets, which the journal strips and keeps as the
// line's priority.

#include <string_view>

#include "log/log.hpp"

namespace quillon::log {

// True when `fd` is the stream that `journalStream` names: the value of
// JOURNAL_STREAM, "<device>:<inode>" in decimal, as the service manager sets it
// for the descriptors it connects to the journal. Null, malformed or another
// file: false. Never throws.
bool IsJournalStream(int fd, const char* journalStream) noexcept;

// "<0>" panic, "<2>" fatal, "<3>" error, "<4>" warning, "<6>" info, "<7>" debug and trace.
std::string_view PriorityPrefix(Level level) noexcept;

}  // namespace quillon::log

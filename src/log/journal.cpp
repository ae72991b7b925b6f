/*
 * Tells whether a descriptor is the journal's stream, by matching its device and inode against a
 * "device:inode" text, and gives each level its syslog priority prefix.
 */
#include "log/journal.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace quillon::log {

namespace {

// A decimal number that ends at `end` or at `stop`; nothing else is allowed.
bool readNumber(const char*& at, const char* end, char stop, std::uintmax_t& value) {
  const auto [next, error] = std::from_chars(at, end, value);
  // For an unsigned type from_chars takes no sign or leading blank and reports overflow, so such
  // input fails here.
  if (error != std::errc{} || next == at || (next != end && *next != stop)) return false;
  at = next;
  return true;
}

}  // namespace

bool IsJournalStream(int fd, const char* journalStream) noexcept {
  if (journalStream == nullptr) return false;
  const char* at = journalStream;
  const char* end = journalStream + std::strlen(journalStream);
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  // Without a colon, as in "12", `at` is already at the end and must not be moved past it.
  if (!readNumber(at, end, ':', device) || at == end) return false;
  ++at;
  if (!readNumber(at, end, '\0', inode) || at != end) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Inode numbers repeat across file systems, so both must match.
  return st.st_dev == device && st.st_ino == inode;
}

std::string_view PriorityPrefix(Level level) noexcept {
  switch (level) {
    case Level::Panic:
      return "<0>";
    case Level::Fatal:
      return "<2>";
    case Level::Error:
      return "<3>";
    case Level::Warning:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
    case Level::Trace:
      return "<7>";
  }
  return "<6>";
}

}  // namespace quillon::log

#pragma once
// The journal on disk: one file of framed records, appended to and synced one
// record at a time, rewritten whole (temporary, sync, rename, sync of the
// directory) to drop what is dead. A frame is its payload's length and zlib
// CRC-32 (both 32-bit little-endian), then the payload: a kept report, packed,
// or a removal of every report up to a sequence number. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "outage/record.hpp"
#include "util/fd.hpp"

namespace quillon::outage {

inline constexpr std::string_view kJournalFileName = "outage.journal";

// Framed for the file; a record longer than kLongestRecord unpacked is the caller's to refuse.
std::string EncodeRecord(const Record& record);
std::string EncodeRemoval(std::uint64_t through);

struct Contents {
  std::deque<Record> Records;         // oldest first, removals applied
  std::uint64_t LastSequence = 0;     // the highest number seen, also of a removal
  std::uint64_t Damaged = 0;          // frames refused for their checksum, form or packing
  std::uint64_t Overflow = 0;         // read, but beyond `keep`: the oldest went
  std::vector<std::string> Problems;  // for a warning each: a torn tail, garbage, a read error
};

// Reads the journal at `path`, holding at most `keep` reports. A missing file is empty.
Contents ReadJournal(const std::string& path, std::size_t keep);

class JournalFile {
 public:
  explicit JournalFile(std::string directory);

  const std::string& Path() const { return path_; }
  // The bytes the file holds as far as this process wrote it.
  std::uint64_t Size() const { return size_; }

  // Appends one frame and syncs it. The error is the failed call's text.
  std::expected<void, std::string> Append(std::string_view frame);
  // Replaces the file with `records`, oldest first, then appends to the new one.
  std::expected<void, std::string> Rewrite(const std::vector<const Record*>& records);

 private:
  std::string directory_;
  std::string path_;
  util::Fd fd_;  // open for appending once written by this process
  std::uint64_t size_ = 0;
};

}  // namespace quillon::outage

#pragma once
// A kept report as the file and memory hold it: its state and body packed
// together with zlib, so that a diagnostic report takes about 2 KiB instead
// of 30. Only the sender's replay unpacks one, into a buffer it reuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "health/health.hpp"

namespace quillon::outage {

// The longest record written or read, measured unpacked: a report needing
// more is not kept, however well it would compress.
inline constexpr std::size_t kLongestRecord = 64 * 1024;

struct Record {
  std::uint64_t Sequence = 0;
  health::Kind Kind = health::Kind::Diag;
  std::int64_t MadeAt = 0;     // wall clock, ns since the epoch
  std::uint32_t Unpacked = 0;  // the length of the packed bytes once unpacked
  std::string Packed;  // zlib: the state's length, the state (as StateOf gives it), the body
};

// The bytes the record of `state` and `body` takes unpacked, frame and all;
// kLongestRecord bounds it.
std::size_t UnpackedSize(std::string_view state, std::string_view body);

// Throws std::bad_alloc, or std::runtime_error when zlib fails.
Record PackRecord(std::uint64_t sequence, health::Kind kind, std::int64_t madeAt,
                  std::string_view state, std::string_view body);

struct Plain {
  std::string_view State;
  std::string_view Body;
};
// Unpacks `record` into `buffer`, which the views then point into; nullopt
// when it does not unpack to exactly its stated length and form: damaged.
// Throws std::bad_alloc.
std::optional<Plain> UnpackRecord(const Record& record, std::string& buffer);

}  // namespace quillon::outage

#include "outage/record.hpp"

#include <zlib.h>

#include <stdexcept>

namespace quillon::outage {

namespace {

// The frame's head and a report's fields before its state and body.
constexpr std::size_t kUnpackedHead = 8 + 1 + 8 + 1 + 8 + 4;
constexpr std::size_t kStateLength = 4;
// Packing happens once per change of state; speed matters more than the last hundred bytes.
constexpr int kLevel = Z_BEST_SPEED;

}  // namespace

std::size_t UnpackedSize(std::string_view state, std::string_view body) {
  return kUnpackedHead + state.size() + body.size();
}

Record PackRecord(std::uint64_t sequence, health::Kind kind, std::int64_t madeAt,
                  std::string_view state, std::string_view body) {
  std::string plain;
  plain.reserve(kStateLength + state.size() + body.size());
  for (int shift = 0; shift < 32; shift += 8)
    plain += static_cast<char>((state.size() >> shift) & 0xff);
  plain += state;
  plain += body;
  std::string packed(::compressBound(static_cast<uLong>(plain.size())), '\0');
  uLongf size = packed.size();
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
                  kLevel) != Z_OK)
    throw std::runtime_error("cannot compress the report");
  // Held for as long as the report is: no room to spare.
  return {.Sequence = sequence,
          .Kind = kind,
          .MadeAt = madeAt,
          .Unpacked = static_cast<std::uint32_t>(plain.size()),
          .Packed = packed.substr(0, size)};
}

std::optional<Plain> UnpackRecord(const Record& record, std::string& buffer) {
  if (record.Unpacked < kStateLength || record.Unpacked > kLongestRecord) return std::nullopt;
  buffer.resize(record.Unpacked);
  uLongf size = buffer.size();
  uLong taken = record.Packed.size();
  if (::uncompress2(reinterpret_cast<Bytef*>(buffer.data()), &size,
                    reinterpret_cast<const Bytef*>(record.Packed.data()), &taken) != Z_OK ||
      size != record.Unpacked || taken != record.Packed.size())
    return std::nullopt;
  std::size_t stateSize = 0;
  for (std::size_t i = kStateLength; i-- > 0;)
    stateSize = (stateSize << 8) | static_cast<unsigned char>(buffer[i]);
  if (stateSize > size - kStateLength) return std::nullopt;
  const std::string_view plain{buffer};
  return Plain{.State = plain.substr(kStateLength, stateSize),
               .Body = plain.substr(kStateLength + stateSize)};
}

}  // namespace quillon::outage

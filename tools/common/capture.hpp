#pragma once
// UDP datagrams out of capture files as tcpdump -w writes them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon::tools {

struct UdpDatagram {
  std::string Source;       // "address:port"
  std::string Destination;  // "address:port"
  std::uint16_t DestinationPort = 0;
  std::vector<std::uint8_t> Payload;  // as much as was captured
  std::size_t Length = 0;             // the payload's length on the wire
  bool Fragmented = false;            // the first fragment of an IPv4 datagram
};

// The UDP datagram in one captured frame of link type `linkType` (a DLT_
// value), nullopt for a frame that holds none (other protocols, later
// fragments, link types we do not read). Never reads outside `frame`.
std::optional<UdpDatagram> ExtractUdp(int linkType, std::span<const std::uint8_t> frame);

struct CapturedPacket {
  std::size_t Number = 0;  // counted from 1
  std::chrono::system_clock::time_point Time;
  std::vector<std::uint8_t> Frame;
};

// A capture file read packet by packet. Not thread-safe.
class CaptureFile {
 public:
  // Fails with the reader's text when the file cannot be opened or is no capture.
  static std::expected<CaptureFile, std::string> Open(const std::string& path);
  CaptureFile(CaptureFile&&) noexcept;
  CaptureFile& operator=(CaptureFile&&) noexcept;
  ~CaptureFile();

  int LinkType() const;
  // The next packet; nullopt at the end; an error for a damaged or truncated file.
  std::expected<std::optional<CapturedPacket>, std::string> Next();

 private:
  struct Impl;
  explicit CaptureFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::tools

/*
 * Gets UDP datagrams out of capture files in two independent steps: CaptureFile reads packets
 * through libpcap, and ExtractUdp takes one frame apart without touching the file. ExtractUdp
 * strips the link header by link type and hands the rest to fromIPv4 or fromIPv6, which find the
 * UDP header and leave ports, lengths and payload to udpAt. Sizes are checked before bytes are
 * read, and a frame that is too short gives nullopt.
 */
#include "common/capture.hpp"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <fmt/format.h>

namespace quillon::tools {

namespace {

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88A8;
constexpr std::uint8_t kProtoUdp = 17;

// Reads two bytes in network order, so 0x86 0xDD gives 0x86DD. The caller must have checked that
// at + 1 lies inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::string address(int family, const std::uint8_t* bytes, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof text);
  return family == AF_INET6 ? fmt::format("[{}]:{}", text, port) : fmt::format("{}:{}", text, port);
}

// Both at, the start of the UDP header, and ipPayloadEnd, the end of the packet by its own length
// field, are offsets from the start of the IP header.
std::optional<UdpDatagram> udpAt(std::span<const std::uint8_t> packet, std::size_t at, int family,
                                 const std::uint8_t* src, const std::uint8_t* dst,
                                 std::size_t ipPayloadEnd) {
  if (packet.size() < at + 8) return std::nullopt;
  UdpDatagram datagram;
  const std::uint16_t sourcePort = be16(packet, at);
  datagram.DestinationPort = be16(packet, at + 2);
  const std::size_t udpLength = be16(packet, at + 4);
  datagram.Source = address(family, src, sourcePort);
  datagram.Destination = address(family, dst, datagram.DestinationPort);
  // A zero length is what IPv6 jumbograms carry; the IP length then counts.
  datagram.Length =
      udpLength >= 8 ? udpLength - 8 : (ipPayloadEnd > at + 8 ? ipPayloadEnd - at - 8 : 0);
  // Length is what was sent, Payload what is at hand: with at = 20, a UDP length of 108 and 68
  // captured bytes, Length is 100 and Payload has 40 bytes. The minimum also cuts off Ethernet
  // padding behind a short datagram.
  const std::size_t captured = packet.size() - at - 8;
  datagram.Payload.assign(
      packet.begin() + static_cast<std::ptrdiff_t>(at + 8),
      packet.begin() + static_cast<std::ptrdiff_t>(at + 8 + std::min(captured, datagram.Length)));
  return datagram;
}

std::optional<UdpDatagram> fromIPv4(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24. Whether a
  // longer header still fits in the packet is checked by udpAt.
  const std::size_t headerLength = std::size_t{p[0] & 0x0FU} * 4;
  if (headerLength < 20 || p[9] != kProtoUdp) return std::nullopt;
  const std::uint16_t fragment = be16(p, 6);
  if ((fragment & 0x1FFF) != 0) return std::nullopt;  // no UDP header in a later fragment
  // The IPv4 total length includes the header, so it serves as the end offset unchanged.
  auto datagram = udpAt(p, headerLength, AF_INET, &p[12], &p[16], be16(p, 2));
  if (datagram) datagram->Fragmented = (fragment & 0x2000) != 0;
  return datagram;
}

std::optional<UdpDatagram> fromIPv6(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return std::nullopt;
  std::uint8_t next = p[6];
  std::size_t at = 40;
  bool fragmented = false;
  // Hop-by-hop, routing, fragment and destination options may come before UDP.
  for (int hops = 0; hops < 8 && next != kProtoUdp; ++hops) {
    if (p.size() < at + 8) return std::nullopt;
    // A fragment header has a fixed eight bytes. The upper 13 bits of this field are the offset,
    // which must be zero because the UDP header is in the first fragment; the lowest bit says that
    // more fragments follow.
    if (next == 44) {
      if ((be16(p, at + 2) & 0xFFF8) != 0) return std::nullopt;
      fragmented = (p[at + 3] & 1) != 0;
      next = p[at];
      at += 8;
    } else if (next == 0 || next == 43 || next == 60) {
      // The length byte counts eight-byte units beyond the first, so 1 gives 16 bytes. The new
      // offset may lie past the end, which the size check of the next round or of udpAt catches.
      next = p[at];
      at += (std::size_t{p[at + 1]} + 1) * 8;
    } else {
      return std::nullopt;
    }
  }
  if (next != kProtoUdp) return std::nullopt;
  // The IPv6 payload length leaves out the fixed header, hence the added 40.
  auto datagram = udpAt(p, at, AF_INET6, &p[8], &p[24], 40 + std::size_t{be16(p, 4)});
  if (datagram) datagram->Fragmented = fragmented;
  return datagram;
}

std::optional<UdpDatagram> fromEtherType(std::uint16_t type, std::span<const std::uint8_t> p) {
  if (type == kEtherIPv4) return fromIPv4(p);
  if (type == kEtherIPv6) return fromIPv6(p);
  return std::nullopt;
}

std::optional<UdpDatagram> fromIP(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  // Anything but version 4 goes to fromIPv6, which rejects what is not version 6.
  return (p[0] >> 4) == 4 ? fromIPv4(p) : fromIPv6(p);
}

}  // namespace

std::optional<UdpDatagram> ExtractUdp(int linkType, std::span<const std::uint8_t> frame) {
  switch (linkType) {
    case DLT_EN10MB: {
      std::size_t at = 12;
      if (frame.size() < at + 2) return std::nullopt;
      std::uint16_t type = be16(frame, at);
      // A VLAN tag puts four bytes before the real type: with one tag the type moves from offset
      // 12 to 16 and the IP packet starts at 18. A frame cut short inside a tag keeps the tag's
      // value as type and so ends in nullopt.
      while ((type == kEtherVlan || type == kEtherQinQ) && frame.size() >= at + 6) {
        at += 4;
        type = be16(frame, at);
      }
      return fromEtherType(type, frame.subspan(at + 2));
    }
    case DLT_LINUX_SLL:  // tcpdump -i any
      if (frame.size() < 16) return std::nullopt;
      return fromEtherType(be16(frame, 14), frame.subspan(16));
    case DLT_LINUX_SLL2:
      if (frame.size() < 20) return std::nullopt;
      return fromEtherType(be16(frame, 0), frame.subspan(20));
    case DLT_NULL:
    case DLT_LOOP:  // a four-byte address family, then the IP packet
      if (frame.size() < 4) return std::nullopt;
      return fromIP(frame.subspan(4));
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
      return fromIP(frame);
    default:
      return std::nullopt;
  }
}

struct CaptureFile::Impl {
  pcap_t* handle = nullptr;
  std::size_t count = 0;
  ~Impl() {
    if (handle) pcap_close(handle);
  }
};

CaptureFile::CaptureFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, because unique_ptr needs
// that to delete it. A moved-from object has no Impl and must not be read from.
CaptureFile::CaptureFile(CaptureFile&&) noexcept = default;
CaptureFile& CaptureFile::operator=(CaptureFile&&) noexcept = default;
CaptureFile::~CaptureFile() = default;

std::expected<CaptureFile, std::string> CaptureFile::Open(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  auto impl = std::make_unique<Impl>();
  impl->handle =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  if (!impl->handle) return std::unexpected(std::string{error});
  return CaptureFile{std::move(impl)};
}

int CaptureFile::LinkType() const {
  return pcap_datalink(impl_->handle);
}

std::expected<std::optional<CapturedPacket>, std::string> CaptureFile::Next() {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  // The header and data belong to pcap and hold until the next read, so the frame is copied below.
  const int result = pcap_next_ex(impl_->handle, &header, &data);
  if (result == PCAP_ERROR_BREAK) return std::nullopt;
  if (result != 1) return std::unexpected(std::string{pcap_geterr(impl_->handle)});
  CapturedPacket packet;
  packet.Number = ++impl_->count;
  // With nanosecond precision the microsecond member holds nanoseconds.
  packet.Time = std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds{header->ts.tv_sec} + std::chrono::nanoseconds{header->ts.tv_usec})};
  // The stored byte count is caplen, which may be less than the packet had on the wire.
  packet.Frame.assign(data, data + header->caplen);
  return packet;
}

}  // namespace quillon::tools

/*
 * Builds network packets in memory from the inside out: a UDP datagram goes into an IP packet,
 * that into a link-layer frame, and Ethernet frames into a capture file. Each step returns a new
 * byte vector that the next one takes as its payload. Header fields are big-endian, while the
 * capture file's own fields are little-endian.
 */
#pragma once
// Captured frames and capture files built byte by byte, for the tools' tests.

#include <pcap/dlt.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillon::tools::frames {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

inline Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  // The UDP length counts its own 8-byte header.
  put16(b, std::uint16_t(8 + payload.size()));
  // A zero checksum means none was computed, which IPv4 permits.
  put16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes ipv4(const Bytes& udpPart, std::uint16_t fragment = 0) {
  Bytes b{0x45, 0};
  put16(b, std::uint16_t(20 + udpPart.size()));
  put16(b, 1);
  put16(b, fragment);
  b.insert(b.end(), {64, 17, 0, 0, 10, 0, 0, 9, 10, 0, 0, 1});
  b.insert(b.end(), udpPart.begin(), udpPart.end());
  return b;
}

inline Bytes ipv6(const Bytes& udpPart, bool withFragmentHeader = false) {
  Bytes b{0x60, 0, 0, 0};
  // IPv6 leaves its fixed header out of the length but counts the 8-byte fragment header.
  put16(b, std::uint16_t(udpPart.size() + (withFragmentHeader ? 8 : 0)));
  b.push_back(withFragmentHeader ? 44 : 17);
  b.push_back(64);
  for (int i = 0; i < 15; ++i)
    b.push_back(0);
  b.push_back(1);  // ::1
  for (int i = 0; i < 15; ++i)
    b.push_back(0);
  b.push_back(1);
  if (withFragmentHeader) b.insert(b.end(), {17, 0, 0, 1, 0, 0, 0, 7});  // offset 0, more follow
  b.insert(b.end(), udpPart.begin(), udpPart.end());
  return b;
}

inline Bytes ethernet(const Bytes& ip, std::uint16_t type, bool vlan = false) {
  Bytes b(12, 0xAA);
  // The VLAN tag sits between the addresses and the type, shifting the rest by four bytes.
  if (vlan) b.insert(b.end(), {0x81, 0x00, 0x00, 0x05});
  put16(b, type);
  b.insert(b.end(), ip.begin(), ip.end());
  b.resize(std::max<std::size_t>(b.size(), 60), 0);  // the wire pads short frames
  return b;
}

inline Bytes sll(const Bytes& ip, std::uint16_t type) {
  Bytes b{0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
  put16(b, type);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

inline Bytes sll2(const Bytes& ip, std::uint16_t type) {
  Bytes b;
  put16(b, type);
  b.insert(b.end(), {0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0});
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

inline Bytes loopback(const Bytes& ip) {
  Bytes b{2, 0, 0, 0};
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

inline void putLe32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s += char((v >> (8 * i)) & 0xFF);
}

// A capture file as tcpdump -w writes it, little-endian.
inline std::string captureFile(std::uint32_t magic,
                               const std::vector<std::pair<std::uint32_t, Bytes>>& packets) {
  std::string s;
  putLe32(s, magic);
  // The explicit length keeps the zero bytes, which would otherwise end the literal.
  s += std::string{"\x02\x00\x04\x00", 4};
  putLe32(s, 0);
  putLe32(s, 0);
  putLe32(s, 262144);
  // The link type is fixed, so packets must be Ethernet frames.
  putLe32(s, DLT_EN10MB);
  for (const auto& [fraction, frame] : packets) {
    putLe32(s, 1709622489);
    // The magic number sets this field's unit.
    putLe32(s, fraction);
    putLe32(s, std::uint32_t(frame.size()));
    putLe32(s, std::uint32_t(frame.size()));
    s.append(frame.begin(), frame.end());
  }
  return s;
}

}  // namespace quillon::tools::frames

// UDP datagrams out of captured frames and capture files.

#include "common/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tools/frames.hpp"

namespace quillon::tools {
namespace {

using namespace frames;

// With 8 bytes of UDP and 20 of IPv4 header this makes 33, below Ethernet's minimum of 46, so the
// payload's end must come from the length fields and not from the end of the frame.
const Bytes kPayload{1, 2, 3, 4, 5};

// The same two packets, one IPv4 and one IPv6, go through different link headers; the addresses
// and the payload must come out the same whatever stands in front. IPv6 addresses are bracketed to
// keep their colons apart from the port's.
TEST(ExtractUdp, EveryLinkTypeTcpdumpWritesOnTheTrain) {
  const Bytes v4 = ipv4(udp(40000, 5000, kPayload));
  const Bytes v6 = ipv6(udp(40000, 5001, kPayload));
  const struct {
    const char* name;
    int linkType;
    Bytes frame;
    std::string source;
    std::string destination;
  } cases[] = {
      {"ethernet", DLT_EN10MB, ethernet(v4, 0x0800), "10.0.0.9:40000", "10.0.0.1:5000"},
      {"vlan", DLT_EN10MB, ethernet(v4, 0x0800, true), "10.0.0.9:40000", "10.0.0.1:5000"},
      {"ethernet v6", DLT_EN10MB, ethernet(v6, 0x86DD), "[::1]:40000", "[::1]:5001"},
      {"any", DLT_LINUX_SLL, sll(v4, 0x0800), "10.0.0.9:40000", "10.0.0.1:5000"},
      {"any v2", DLT_LINUX_SLL2, sll2(v6, 0x86DD), "[::1]:40000", "[::1]:5001"},
      {"loopback", DLT_NULL, loopback(v4), "10.0.0.9:40000", "10.0.0.1:5000"},
      {"raw", DLT_RAW, v6, "[::1]:40000", "[::1]:5001"},
  };
  for (const auto& c : cases) {
    auto datagram = ExtractUdp(c.linkType, c.frame);
    // ASSERT, as the lines below dereference the result.
    ASSERT_TRUE(datagram) << c.name;
    EXPECT_EQ(datagram->Source, c.source) << c.name;
    EXPECT_EQ(datagram->Destination, c.destination) << c.name;
    EXPECT_EQ(datagram->Payload, kPayload) << c.name;  // padding left out
    EXPECT_EQ(datagram->Length, kPayload.size()) << c.name;
    EXPECT_FALSE(datagram->Fragmented) << c.name;
  }
}

TEST(ExtractUdp, FragmentsShortCapturesAndStrangers) {
  // 0x2000 is the IPv4 "more fragments" flag with offset 0: the first fragment still has the UDP
  // header, so it is reported, but marked.
  auto first = ExtractUdp(DLT_EN10MB, ethernet(ipv4(udp(1, 5000, kPayload), 0x2000), 0x0800));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Fragmented);
  auto first6 = ExtractUdp(DLT_RAW, ipv6(udp(1, 5000, kPayload), true));
  ASSERT_TRUE(first6);
  EXPECT_TRUE(first6->Fragmented);
  // 0x0010 is an offset of 16 units of 8 bytes, 128 bytes into the datagram. Such a later fragment
  // has no UDP header, so there are no ports to report.
  EXPECT_FALSE(ExtractUdp(DLT_EN10MB, ethernet(ipv4(udp(1, 5000, kPayload), 0x0010), 0x0800)));

  Bytes cut = ipv4(udp(1, 5000, Bytes(32, 7)));
  cut.resize(cut.size() - 10);  // a snap length shorter than the packet
  auto partial = ExtractUdp(DLT_RAW, cut);
  ASSERT_TRUE(partial);
  // Length is what the datagram had when sent, Payload what was captured of it: 32 - 10 = 22
  // bytes.
  EXPECT_EQ(partial->Length, 32U);
  EXPECT_EQ(partial->Payload.size(), 22U);

  Bytes tcp = ipv4(udp(1, 5000, kPayload));
  // Byte 9 of the IPv4 header is the protocol; 6 is TCP.
  tcp[9] = 6;
  EXPECT_FALSE(ExtractUdp(DLT_RAW, tcp));
  // The bytes are a good IPv4 packet, but the EtherType 0x0806 says ARP, and that decides.
  EXPECT_FALSE(ExtractUdp(DLT_EN10MB, ethernet(ipv4(udp(1, 5000, kPayload)), 0x0806)));
  // A link type that is not supported gives no datagram, even if the bytes would parse as raw IP.
  EXPECT_FALSE(ExtractUdp(DLT_IEEE802_11, ipv4(udp(1, 5000, kPayload))));
}

// Every prefix of every frame: nothing is read outside the frame (ASan in CI).
TEST(ExtractUdp, EveryTruncationIsSafe) {
  const Bytes v4 = ipv4(udp(40000, 5000, kPayload));
  const Bytes v6 = ipv6(udp(40000, 5001, kPayload), true);
  for (const auto& [linkType, frame] : {std::pair{DLT_EN10MB, ethernet(v4, 0x0800, true)},
                                        {DLT_EN10MB, ethernet(v6, 0x86DD)},
                                        {DLT_LINUX_SLL, sll(v4, 0x0800)},
                                        {DLT_LINUX_SLL2, sll2(v6, 0x86DD)},
                                        {DLT_NULL, loopback(v4)},
                                        {DLT_RAW, v6}}) {
    // From the empty frame up to and including the whole one.
    for (std::size_t n = 0; n <= frame.size(); ++n) {
      // A copy of exactly n bytes, so that ASan sees a read past the prefix; a view into the full
      // frame would hide it.
      const Bytes prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto d = ExtractUdp(linkType, prefix)) {
        // A prefix may give no datagram or a shortened one, but never more payload than the stated
        // length.
        EXPECT_LE(d->Payload.size(), d->Length);
      }
    }
  }
}

// The file's magic number sets the unit of the fraction: 0xA1B2C3D4 means microseconds, so 12345
// is 12,345,000 ns, and 0xA1B23C4D means nanoseconds, so 12345678 is taken as it is.
TEST(CaptureFile, PacketsWithTheirTimesInMicroAndNanoseconds) {
  using namespace std::chrono;
  const Bytes frame = ethernet(ipv4(udp(1, 5000, kPayload)), 0x0800);
  testing::TempDir dir;
  const struct {
    std::uint32_t magic;
    std::uint32_t fraction;
    nanoseconds expected;
  } cases[] = {{0xA1B2C3D4, 12345, 12345us}, {0xA1B23C4D, 12345678, 12345678ns}};
  for (const auto& c : cases) {
    testing::WriteFile(dir / "c.pcap", captureFile(c.magic, {{c.fraction, frame}, {0, frame}}));
    auto capture = CaptureFile::Open((dir / "c.pcap").string());
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->LinkType(), DLT_EN10MB);
    auto packet = capture->Next();
    // Two layers: the outer one is false on a read error, the inner one at the end of the file.
    ASSERT_TRUE(packet && *packet);
    EXPECT_EQ((*packet)->Number, 1U);
    EXPECT_EQ((*packet)->Time.time_since_epoch(), seconds{1709622489} + c.expected);
    EXPECT_EQ((*packet)->Frame, frame);
    auto second = capture->Next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Number, 2U);
    auto end = capture->Next();
    // The end is a success without a packet, unlike the cut file in the next test.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(CaptureFile, TruncatedAndForeignFilesAreErrorsNotCrashes) {
  const Bytes frame = ethernet(ipv4(udp(1, 5000, kPayload)), 0x0800);
  testing::TempDir dir;
  const std::string whole = captureFile(0xA1B2C3D4, {{0, frame}, {0, frame}});
  // Seven bytes less cut into the second packet's frame, so the first one must still be read
  // before the error comes.
  testing::WriteFile(dir / "cut.pcap", whole.substr(0, whole.size() - 7));
  auto capture = CaptureFile::Open((dir / "cut.pcap").string());
  ASSERT_TRUE(capture);
  auto first = capture->Next();
  ASSERT_TRUE(first && *first);
  auto cut = capture->Next();
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), ::testing::HasSubstr("truncated"));

  testing::WriteFile(dir / "text.pcap", "no capture at all, just text");
  EXPECT_FALSE(CaptureFile::Open((dir / "text.pcap").string()));
  // Ten bytes hold the magic number but not the whole 24-byte file header.
  testing::WriteFile(dir / "header.pcap", whole.substr(0, 10));
  EXPECT_FALSE(CaptureFile::Open((dir / "header.pcap").string()));
  EXPECT_FALSE(CaptureFile::Open((dir / "missing.pcap").string()));
}

}  // namespace
}  // namespace quillon::tools

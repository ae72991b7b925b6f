#include "morvel/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace quillon::morvel {
namespace {

// What any gzip reader gets back from `member`.
std::string gunzip(std::string_view member) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

std::string littleEndian32(uLong value) {
  std::string out;
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

TEST(Gzip, OneMemberWithoutNameOrTimeThatGivesTheBodyBack) {
  std::string large;
  for (int i = 0; large.size() < 22000; ++i)
    large += R"({"propertyName":"ETH_CCTV_DIAG_CAM_)" + std::to_string(i) +
             R"(","propertyIsAvailable":true,"propertyValue":"false"},)";
  Gzip gzip;
  for (const std::string& body : {std::string{R"({"a":"b"})"}, std::string{}, large}) {
    SCOPED_TRACE(body.size());
    const auto member = gzip.compress(body);
    ASSERT_TRUE(member.has_value()) << member.error();
    const std::string bytes{*member};
    // Magic, deflate, no flags, no time, "fastest" (level 1), Unix.
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03", 10));
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    EXPECT_EQ(bytes.substr(bytes.size() - 8), littleEndian32(crc) + littleEndian32(body.size()));
    EXPECT_EQ(gunzip(bytes), body);
  }
}

TEST(Gzip, EqualBodiesGiveEqualBytesAndTheBufferIsReused) {
  Gzip gzip;
  const std::string body(5000, 'x');
  const std::string first{*gzip.compress(body)};
  const std::string other{*gzip.compress("something else")};
  EXPECT_EQ(*gzip.compress(body), first);
  EXPECT_NE(first, other);
  EXPECT_LT(first.size(), body.size() / 16);
}

}  // namespace
}  // namespace quillon::morvel

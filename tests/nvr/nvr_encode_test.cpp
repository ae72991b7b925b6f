// The encoders against the decoders, bit by bit, and the healthy table against
// the properties the decoder names.

#include "nvr/nvr_encode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nvr/healthy.hpp"

namespace quillon::nvr {
namespace {

using ::testing::ElementsAreArray;

// Flattens a message so that one EXPECT_EQ covers all twelve fields. Widening to 64 bits loses
// nothing, as the widest field takes four bytes on the wire.
std::array<std::uint64_t, 12> fieldsOf(const DiagMessage& m) {
  return {m.SystemLifeSign, m.IProtectRecOnHD, m.IGenSystemMod, m.FTempSensorDVR,
          m.FTempSensStor,  m.DiagDVR,         m.DiagCammBvk1,  m.DiagCamABv5,
          m.DiagCamABv6,    m.DiagCammBv7,     m.DiagCamABv34,  m.DiagCammBvk2};
}

// Lays the decoded members out as the record should hold them: two four-byte versions, the
// two-byte DVRIHwV, then the cameras. These follow kCameraVersionFields, so that table has to be
// in wire order for the comparison to hold.
std::vector<std::uint8_t> bytesOf(const NvrSwvMessage& m) {
  std::vector<std::uint8_t> out;
  for (const NvrVersion* v : {&m.DVRSysSwV, &m.DVRSysCfgV})
    out.insert(out.end(), {v->V, v->X, v->Y, v->Z});
  out.insert(out.end(), {m.DVRIHwV.X, m.DVRIHwV.Y});
  for (const auto& [field, name] : kCameraVersionFields) {
    const NvrVersion& v = m.*field;
    out.insert(out.end(), {v.V, v.X, v.Y, v.Z});
  }
  return out;
}

// Every field of the layout with its wire place, written independently of both codecs.
struct DiagFieldCase {
  const char* name;
  std::size_t offset;
  std::size_t size;
  // Casts the value to the width of its field, so bits at or above size * 8 would be dropped
  // silently.
  void (*set)(DiagMessage&, std::uint64_t);
};

// Each offset is the previous offset plus the previous size, up to DiagCammBvk2 in bytes 28 to 31.
// A field added to the message needs a row here, or the bit-by-bit test does not set it.
const DiagFieldCase kDiagFields[] = {
    {"SystemLifeSign", 0, 1,
     [](DiagMessage& m, std::uint64_t v) { m.SystemLifeSign = std::uint8_t(v); }},
    {"IProtectRecOnHD", 1, 1,
     [](DiagMessage& m, std::uint64_t v) { m.IProtectRecOnHD = std::uint8_t(v); }},
    {"IGenSystemMod", 2, 2,
     [](DiagMessage& m, std::uint64_t v) { m.IGenSystemMod = std::uint16_t(v); }},
    {"FTempSensorDVR", 4, 1,
     [](DiagMessage& m, std::uint64_t v) { m.FTempSensorDVR = std::uint8_t(v); }},
    {"FTempSensStor", 5, 1,
     [](DiagMessage& m, std::uint64_t v) { m.FTempSensStor = std::uint8_t(v); }},
    {"DiagDVR", 6, 2, [](DiagMessage& m, std::uint64_t v) { m.DiagDVR = std::uint16_t(v); }},
    {"DiagCammBvk1", 8, 4,
     [](DiagMessage& m, std::uint64_t v) { m.DiagCammBvk1 = std::uint32_t(v); }},
    {"DiagCamABv5", 12, 4,
     [](DiagMessage& m, std::uint64_t v) { m.DiagCamABv5 = std::uint32_t(v); }},
    {"DiagCamABv6", 16, 4,
     [](DiagMessage& m, std::uint64_t v) { m.DiagCamABv6 = std::uint32_t(v); }},
    {"DiagCammBv7", 20, 4,
     [](DiagMessage& m, std::uint64_t v) { m.DiagCammBv7 = std::uint32_t(v); }},
    {"DiagCamABv34", 24, 4,
     [](DiagMessage& m, std::uint64_t v) { m.DiagCamABv34 = std::uint32_t(v); }},
    {"DiagCammBvk2", 28, 4,
     [](DiagMessage& m, std::uint64_t v) { m.DiagCammBvk2 = std::uint32_t(v); }},
};

TEST(EncodeDiag, EveryBitOfEveryFieldLandsBigEndianAndDecodesBack) {
  for (const auto& field : kDiagFields) {
    for (std::size_t bit = 0; bit < field.size * 8; ++bit) {
      SCOPED_TRACE(::testing::Message() << field.name << " bit " << bit);
      DiagMessage message;
      field.set(message, std::uint64_t{1} << bit);

      const auto bytes = encodeDiagMessage(message);
      std::array<std::uint8_t, kDiagMessageSize> expected{};
      // Big-endian puts the lowest byte last, so the index counts back from the end of the field.
      // Bit 10 of IGenSystemMod (offset 2, size 2) gives 2 + 2 - 1 - 1 = 2 and the mask 1 << 2:
      // byte 2 holds 0x04 and byte 3 stays zero.
      expected[field.offset + field.size - 1 - bit / 8] = std::uint8_t(1U << (bit % 8));
      EXPECT_THAT(bytes, ElementsAreArray(expected));
      EXPECT_EQ(fieldsOf(decodeDiagMessage(bytes)), fieldsOf(message));
    }
  }
}

// The opposite direction, started from the wire and without the field table: a bit that the
// decoder drops or the encoder moves comes back as different bytes.
TEST(EncodeDiag, EveryWireBitSurvivesDecodeThenEncode) {
  for (std::size_t bit = 0; bit < kDiagMessageSize * 8; ++bit) {
    std::array<std::uint8_t, kDiagMessageSize> wire{};
    wire[bit / 8] = std::uint8_t(1U << (bit % 8));
    EXPECT_THAT(encodeDiagMessage(decodeDiagMessage(wire)), ElementsAreArray(wire)) << bit;
  }
}

// Bits are set in the record only, but the whole encoded message is compared, so the check also
// covers the bytes the encoder writes after the record.
TEST(EncodeSwv, EveryWireBitOfTheRecordSurvivesDecodeThenEncode) {
  for (std::size_t bit = 0; bit < kSwvRecordSize * 8; ++bit) {
    std::array<std::uint8_t, kSwvMessageSize> wire{};
    wire[bit / 8] = std::uint8_t(1U << (bit % 8));
    const auto message = decodeSwvMessage(std::span{wire}.first<kSwvRecordSize>());
    EXPECT_THAT(encodeSwvMessage(message), ElementsAreArray(wire)) << bit;
  }
}

TEST(EncodeSwv, DistinctBytesInEveryFieldDecodeInWireOrderAndTheTailStaysZero) {
  std::array<std::uint8_t, kSwvRecordSize> record{};
  // Gives 1 to 162: distinct, not zero and within a byte, so a swapped, repeated or skipped byte
  // shows up.
  for (std::size_t i = 0; i < record.size(); ++i)
    record[i] = std::uint8_t(i + 1);
  const NvrSwvMessage message = decodeSwvMessage(record);
  // Checks the decoded members before encoding, because a swap made the same way in both codecs
  // would cancel out in the round trip.
  ASSERT_THAT(bytesOf(message), ElementsAreArray(record));

  const auto wire = encodeSwvMessage(message);
  EXPECT_THAT(std::span{wire}.first<kSwvRecordSize>(), ElementsAreArray(record));
  for (std::size_t i = kSwvRecordSize; i < kSwvMessageSize; ++i)
    EXPECT_EQ(wire[i], 0) << i;
  // Ties a named member to its place without going through kCameraVersionFields: Cam6SwV_mBvk2
  // takes the last four bytes of the record, indexes 158 to 161, which hold 159 to 162.
  EXPECT_EQ(fieldToProperty(decodeSwvMessage(std::span{wire}.first<kSwvRecordSize>()).Cam6SwV_mBvk2,
                            "ETH_CCTV_Cam6SwV_mBvk2", "t")
                .Value,
            "159.160.161.162");
}

std::vector<std::string> valuesOf(const std::vector<morvel::DeviceProperty>& properties) {
  std::vector<std::string> values;
  for (const auto& p : properties)
    values.push_back(p.Value.value_or("<null>"));
  return values;
}

// Each flag of the table, set alone and sent through the wire, turns exactly
// the property of its name true: names, fields and bits agree with the decoder.
TEST(HealthyTable, EachFlagAloneTurnsExactlyItsPropertyTrue) {
  const auto& table = DiagFlagProperties();
  ASSERT_EQ(table.size(), 140U);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].Name);
    DiagMessage message;
    SetFlag(message, table[i].Field, table[i].Bit, true);
    ASSERT_TRUE(GetFlag(message, table[i].Field, table[i].Bit));
    const auto properties = convertToProperties(decodeDiagMessage(encodeDiagMessage(message)), "t");
    // Two numeric properties come first and the 140 flags follow in table order, hence 142 in
    // total and the index 2 + i below.
    ASSERT_EQ(properties.size(), 142U);
    EXPECT_EQ(properties[2 + i].Name, table[i].Name);
    std::vector<std::string> expected(142, "false");
    expected[0] = expected[1] = "0";
    expected[2 + i] = "true";
    EXPECT_EQ(valuesOf(properties), expected);
  }
}

TEST(HealthyTable, GoodStateBitsSetEverythingElseClear) {
  const auto properties = convertToProperties(HealthyDiagMessage(7), "t");
  std::vector<std::string> trueOnes;
  for (const auto& p : properties) {
    if (p.Value == "true") trueOnes.emplace_back(p.Name);
    if (auto healthy = HealthyValue(p.Name)) {
      EXPECT_EQ(p.Value, *healthy) << p.Name;
    }
  }
  EXPECT_EQ(trueOnes, (std::vector<std::string>{
                          "ETH_CCTV_IGenSystemMod_Normal",
                          "ETH_CCTV_FTempSensorDVR_Ok",
                          "ETH_CCTV_FTempSensStor_Ok",
                          "ETH_CCTV_DIAG_DVR_IStorUPresent",
                      }));
  EXPECT_EQ(properties[0].Value, "7");
}

// The judgement the health file shows agrees with the report's own values.
TEST(HealthyTable, OffHealthyNamesWhatTheReportShowsOffItsHealthyValue) {
  DiagMessage allOnes;
  const std::array<std::uint8_t, kDiagMessageSize> ones = [] {
    std::array<std::uint8_t, kDiagMessageSize> bytes;
    bytes.fill(0xFF);
    return bytes;
  }();
  allOnes = decodeDiagMessage(ones);
  DiagMessage twoFaults = HealthyDiagMessage();
  // One deviation of each kind: a bit that should be clear is set, and a bit that should be set is
  // cleared.
  SetFlag(twoFaults, DiagField::DiagCamABv5, 21, true);
  SetFlag(twoFaults, DiagField::FTempSensorDVR, 7, false);
  // The counts follow from the four flags that are healthy when true: an all-zero message misses
  // just those 4, while an all-ones message gets them right and misses the other 140 - 4 = 136.
  const struct {
    const char* name;
    DiagMessage message;
    std::size_t count;
  } cases[] = {
      {"healthy", HealthyDiagMessage(9), 0},
      {"two faults", twoFaults, 2},
      {"all zero", DiagMessage{}, 4},
      {"all ones", allOnes, 136},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> fromReport;
    for (const auto& p : convertToProperties(c.message, "t")) {
      const auto healthy = HealthyValue(p.Name);
      if (healthy && p.Value != *healthy) fromReport.emplace_back(p.Name);
    }
    // Has to stop the test on a mismatch, as the ranges below step up to c.count entries into
    // fromReport.
    ASSERT_EQ(fromReport.size(), c.count);
    // No room, too little for the longest list, and more than enough. For all ones with room for
    // 5, OffHealthy still returns 136 but fills just 5 names; with room for 200 it fills 136 and
    // leaves the other 64 untouched.
    for (const std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{200}}) {
      std::vector<std::string_view> first(room, "unset");
      EXPECT_EQ(OffHealthy(c.message, first), c.count);
      const std::size_t named = std::min(room, c.count);
      EXPECT_THAT(std::vector<std::string>(first.begin(), first.begin() + named),
                  ElementsAreArray(fromReport.begin(), fromReport.begin() + named));
      for (std::size_t i = named; i < room; ++i)
        EXPECT_EQ(first[i], "unset");
    }
  }
  std::array<std::string_view, 2> first;
  // Names come in report order, not in the order the faults were set: FTempSensorDVR lies at byte
  // 4, DiagCamABv5 at byte 12.
  EXPECT_EQ(OffHealthy(twoFaults, first), 2U);
  EXPECT_EQ(first[0], "ETH_CCTV_FTempSensorDVR_Ok");
  EXPECT_EQ(first[1], "ETH_CCTV_DIAG_CAM_ABv5_Cam3_Fault");
}

TEST(HealthyTable, LifeSignRecordingFlagAndVersionsAreNotJudged) {
  // IGenSystemMod_Normal is a judged flag, but here it lacks the ETH_CCTV_ prefix: HealthyValue
  // wants the full property name, unlike FindFlagProperty below.
  for (const char* name :
       {"ETH_CCTV_SystemLifeSign", "ETH_CCTV_IProtectRecOnHD", "ETH_CCTV_DVRSysSwV",
        "ETH_CCTV_DVRIHwV", "ETH_CCTV_Cam1SwV_ABv5", "IGenSystemMod_Normal", ""}) {
    EXPECT_EQ(HealthyValue(name), std::nullopt) << name;
  }
  EXPECT_EQ(HealthyValue("ETH_CCTV_DIAG_DVR_FStorUSmartFail"), "false");
}

TEST(HealthyTable, FindsFlagsWithOrWithoutThePrefix) {
  const struct {
    const char* name;
    DiagField field;
    int bit;
  } cases[] = {
      {"ETH_CCTV_DIAG_CAM_ABv5_Cam3_Fault", DiagField::DiagCamABv5, 21},
      {"DIAG_CAM_mBvk2_FCamCom_Fault", DiagField::DiagCammBvk2, 31},
      {"FTempSensStor_TooHot", DiagField::FTempSensStor, 5},
      {"DIAG_DVR_IStorUPresent", DiagField::DiagDVR, 10},
  };
  for (const auto& c : cases) {
    const FlagProperty* flag = FindFlagProperty(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->Field, c.field) << c.name;
    EXPECT_EQ(flag->Bit, c.bit) << c.name;
  }
  EXPECT_EQ(FindFlagProperty("DIAG_CAM_ABv5_FCam_Fault"), nullptr);  // no frontal camera there
  EXPECT_EQ(FindFlagProperty("SystemLifeSign"), nullptr);
}

}  // namespace
}  // namespace quillon::nvr

/*
 * Expands the bit tables of the diagnostic datagram into one list of named flags, each with its
 * field, its bit and its healthy value. Lookups by name, the healthy sample message and the count
 * of deviations all walk that list, so they agree on names, order and bits. Reads and writes of a
 * single flag go through withField, which turns a field's enumerator into the matching integer of
 * the message.
 */
#include "nvr/healthy.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

namespace quillon::nvr {

namespace {

constexpr std::string_view kPrefix = "ETH_CCTV_";

// Takes the bare row name, before the base is put in front: "Ok", not
// "ETH_CCTV_FTempSensorDVR_Ok".
bool isGoodState(std::string_view flagName) {
  return std::ranges::find(kGoodStateFlags, flagName) != kGoodStateFlags.end();
}

void addFlags(std::vector<FlagProperty>& to, std::span<const BitFlag> flags, std::string_view base,
              DiagField field) {
  for (const BitFlag& flag : flags)
    to.push_back({fmt::format("{}_{}", base, flag.Name), field, flag.Bit, isGoodState(flag.Name)});
}

// Three properties per camera, "<base>_<label><Name>", camera by camera; the
// frontal camera's group is bits 31-29, each camera after it three bits lower.
void addCameras(std::vector<FlagProperty>& to, std::string_view base, DiagField field,
                FrontCamera front) {
  // Without a frontal camera the loop starts at 1, but the others keep their places: Cam1 has bits
  // 28-26 in either layout, and bits 31-29 get no property.
  for (int camera = front == FrontCamera::Present ? 0 : 1; camera <= 6; ++camera) {
    const std::string label = camera == 0 ? "FCam" : fmt::format("Cam{}", camera);
    // The frontal camera's Com_Fault is 2 + 29 - 0 = bit 31; Cam6's _Obstruction is 0 + 29 - 18 =
    // bit 11, so bits 10-0 go unreported.
    for (const BitFlag& flag : CamFlags)
      to.push_back({fmt::format("{}_{}{}", base, label, flag.Name), field,
                    flag.Bit + 29 - 3 * camera, false});
  }
}

std::vector<FlagProperty> buildTable() {
  // The order of these calls is the report order. They give 7 + 4 + 4 + 11 plain flags, 21 for
  // each of the two words with a frontal camera and 18 for each of the four without: 140.
  std::vector<FlagProperty> table;
  addFlags(table, IGenSystemModFlags, "ETH_CCTV_IGenSystemMod", DiagField::IGenSystemMod);
  addFlags(table, TempSensorFlags, "ETH_CCTV_FTempSensorDVR", DiagField::FTempSensorDVR);
  addFlags(table, TempSensorFlags, "ETH_CCTV_FTempSensStor", DiagField::FTempSensStor);
  addFlags(table, DvrFlags, "ETH_CCTV_DIAG_DVR", DiagField::DiagDVR);
  addCameras(table, "ETH_CCTV_DIAG_CAM_mBvk1", DiagField::DiagCammBvk1, FrontCamera::Present);
  addCameras(table, "ETH_CCTV_DIAG_CAM_ABv5", DiagField::DiagCamABv5, FrontCamera::Absent);
  addCameras(table, "ETH_CCTV_DIAG_CAM_ABv6", DiagField::DiagCamABv6, FrontCamera::Absent);
  addCameras(table, "ETH_CCTV_DIAG_CAM_mBv7", DiagField::DiagCammBv7, FrontCamera::Absent);
  addCameras(table, "ETH_CCTV_DIAG_CAM_ABv34", DiagField::DiagCamABv34, FrontCamera::Absent);
  addCameras(table, "ETH_CCTV_DIAG_CAM_mBvk2", DiagField::DiagCammBvk2, FrontCamera::Present);
  return table;
}

template <typename T>
void setBit(T& word, int bit, bool set) {
  // Arithmetic on 8 and 16 bit words is done in int, so the results are cast back to T. The bit
  // must lie within T's width.
  const auto mask = static_cast<T>(T{1} << bit);
  word = set ? static_cast<T>(word | mask) : static_cast<T>(word & ~mask);
}

template <typename T>
bool bitOf(T word, int bit) {
  return ((word >> bit) & 1U) != 0;
}

// Calls `f` with a reference to the field's integer.
template <typename Message, typename F>
decltype(auto) withField(Message& message, DiagField field, F&& f) {
  // The fields are 8, 16 or 32 bits wide, so `f` has to be generic. A const message hands it a
  // const reference.
  switch (field) {
    case DiagField::IGenSystemMod:
      return f(message.IGenSystemMod);
    case DiagField::FTempSensorDVR:
      return f(message.FTempSensorDVR);
    case DiagField::FTempSensStor:
      return f(message.FTempSensStor);
    case DiagField::DiagDVR:
      return f(message.DiagDVR);
    case DiagField::DiagCammBvk1:
      return f(message.DiagCammBvk1);
    case DiagField::DiagCamABv5:
      return f(message.DiagCamABv5);
    case DiagField::DiagCamABv6:
      return f(message.DiagCamABv6);
    case DiagField::DiagCammBv7:
      return f(message.DiagCammBv7);
    case DiagField::DiagCamABv34:
      return f(message.DiagCamABv34);
    case DiagField::DiagCammBvk2:
      return f(message.DiagCammBvk2);
  }
  return f(message.DiagCammBvk2);  // unreachable: every enumerator is handled
}

}  // namespace

const std::vector<FlagProperty>& DiagFlagProperties() {
  // Never destroyed: names taken from it stay valid while threads wind down.
  static const auto* const table = new std::vector<FlagProperty>(buildTable());
  return *table;
}

const FlagProperty* FindFlagProperty(std::string_view name) {
  for (const FlagProperty& flag : DiagFlagProperties()) {
    const std::string_view full = flag.Name;
    // substr would throw on a name shorter than the prefix; this holds because every base in
    // buildTable starts with it.
    if (full == name || full.substr(kPrefix.size()) == name) return &flag;
  }
  return nullptr;
}

std::optional<std::string_view> HealthyValue(std::string_view propertyName) {
  // Matches the full name alone, unlike FindFlagProperty: a name without the prefix gives nullopt.
  for (const FlagProperty& flag : DiagFlagProperties())
    if (flag.Name == propertyName) return flag.Healthy ? "true" : "false";
  return std::nullopt;
}

bool GetFlag(const DiagMessage& message, DiagField field, int bit) {
  return withField(message, field, [bit](auto word) { return bitOf(word, bit); });
}

void SetFlag(DiagMessage& message, DiagField field, int bit, bool set) {
  // The lambda takes the word by reference so that the change lands in the message; GetFlag's
  // takes a copy.
  withField(message, field, [bit, set](auto& word) { setBit(word, bit, set); });
}

DiagMessage HealthyDiagMessage(std::uint8_t lifeSign) {
  DiagMessage message{.SystemLifeSign = lifeSign};
  // Starting from zeros, this sets IGenSystemMod to 0x8000, both temperature bytes to 0x80 and
  // DiagDVR to 0x0400; the camera words stay 0.
  for (const FlagProperty& flag : DiagFlagProperties())
    SetFlag(message, flag.Field, flag.Bit, flag.Healthy);
  return message;
}

std::size_t OffHealthy(const DiagMessage& message, std::span<std::string_view> first) {
  std::size_t count = 0;
  for (const FlagProperty& flag : DiagFlagProperties()) {
    if (GetFlag(message, flag.Field, flag.Bit) == flag.Healthy) continue;
    // Counting goes on when `first` is full, so the result can exceed its size and callers must
    // clamp before reading names. An all-zero message returns 4; with room for 3, the last name is
    // dropped.
    if (count < first.size()) first[count] = flag.Name;
    ++count;
  }
  return count;
}

}  // namespace quillon::nvr

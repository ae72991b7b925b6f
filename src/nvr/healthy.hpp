#pragma once
// The flag properties of the diagnostic report: the one table that the report
// builder, the simulator, the sink and the tests share, with what a healthy
// recorder reports. Derived from the bit tables of the diagnostic datagram:
// every good-state bit (normal mode, temperature OK, storage present) set,
// every other flag clear. The life sign, IProtectRecOnHD and the versions are
// not judged.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nvr/nvr_diag.hpp"

namespace quillon::nvr {

// The flag names whose healthy state is set; every other flag is a fault.
inline constexpr std::array<std::string_view, 3> kGoodStateFlags{"Normal", "Ok", "IStorUPresent"};

// The fields of DiagMessage that carry flags, in wire order.
enum class DiagField {
  IGenSystemMod,
  FTempSensorDVR,
  FTempSensStor,
  DiagDVR,
  DiagCammBvk1,
  DiagCamABv5,
  DiagCamABv6,
  DiagCammBv7,
  DiagCamABv34,
  DiagCammBvk2,
};

// One flag property of a diagnostic report and where its bit lives.
struct FlagProperty {
  std::string Name;  // the full property name, "ETH_CCTV_..."
  DiagField Field;
  int Bit;       // inside the field's decoded integer
  bool Healthy;  // its value on a healthy recorder
};

// The 140 flag properties, in report order. Built once, never destroyed; safe
// from any thread.
const std::vector<FlagProperty>& DiagFlagProperties();

// The flag property of that name, given in full or without "ETH_CCTV_"; nullptr when none.
const FlagProperty* FindFlagProperty(std::string_view name);

// "true" or "false" for a flag property, nullopt for a property that is not judged.
std::optional<std::string_view> HealthyValue(std::string_view propertyName);

bool GetFlag(const DiagMessage& message, DiagField field, int bit);
void SetFlag(DiagMessage& message, DiagField field, int bit, bool set);

// A datagram of a healthy recorder with the given life sign.
DiagMessage HealthyDiagMessage(std::uint8_t lifeSign = 0);

// The flag properties of `message` that are not at their healthy value: their
// count, and the full names of the first `first.size()` of them in report
// order written to `first` (the names live as long as the process).
std::size_t OffHealthy(const DiagMessage& message, std::span<std::string_view> first);

}  // namespace quillon::nvr

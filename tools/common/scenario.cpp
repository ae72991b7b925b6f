/*
 * Turns named options into changes on a Scenario, then turns that Scenario into the bytes of the
 * two datagrams. ApplyScenarioOption picks a branch by name and hands the value to a parser or
 * setter, which edits the scenario in place, so options add up and a later one overwrites what an
 * earlier one set in the same field. DiagDatagram and SwvDatagram read the result without changing
 * it, and raw bytes take the place of the encoded message. OffHealthy goes the other way and names
 * the flags a message has off their healthy value.
 */
#include "common/scenario.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/options.hpp"
#include "nvr/healthy.hpp"
#include "nvr/nvr_encode.hpp"

namespace quillon::tools {

namespace {

constexpr std::string_view kPrefix = "ETH_CCTV_";

// max is the largest number the field can hold. set narrows with a plain cast, so the range check
// has to come first: 256 cast to an 8-bit field would become 0.
struct FieldRef {
  std::string_view name;
  std::uint64_t max;
  void (*set)(nvr::DiagMessage&, std::uint64_t);
};

// Every field of the diagnostic datagram by its name, for -set.
const FieldRef kFields[] = {
    {"SystemLifeSign", 0xFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.SystemLifeSign = std::uint8_t(v); }},
    {"IProtectRecOnHD", 0xFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.IProtectRecOnHD = std::uint8_t(v); }},
    {"IGenSystemMod", 0xFFFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.IGenSystemMod = std::uint16_t(v); }},
    {"FTempSensorDVR", 0xFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.FTempSensorDVR = std::uint8_t(v); }},
    {"FTempSensStor", 0xFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.FTempSensStor = std::uint8_t(v); }},
    {"DiagDVR", 0xFFFF, [](nvr::DiagMessage& m, std::uint64_t v) { m.DiagDVR = std::uint16_t(v); }},
    {"DiagCammBvk1", 0xFFFFFFFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.DiagCammBvk1 = std::uint32_t(v); }},
    {"DiagCamABv5", 0xFFFFFFFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.DiagCamABv5 = std::uint32_t(v); }},
    {"DiagCamABv6", 0xFFFFFFFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.DiagCamABv6 = std::uint32_t(v); }},
    {"DiagCammBv7", 0xFFFFFFFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.DiagCammBv7 = std::uint32_t(v); }},
    {"DiagCamABv34", 0xFFFFFFFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.DiagCamABv34 = std::uint32_t(v); }},
    {"DiagCammBvk2", 0xFFFFFFFF,
     [](nvr::DiagMessage& m, std::uint64_t v) { m.DiagCammBvk2 = std::uint32_t(v); }},
};

// Splits "a=b" (or "a:b").
std::optional<std::pair<std::string_view, std::string_view>> splitPair(std::string_view text,
                                                                       char separator) {
  // The first separator counts and later ones stay in the second half: "a=b=c" gives "a" and
  // "b=c". Either half may be empty.
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

// Decimal unless the text starts with 0x or 0X, so a leading zero does not mean octal: "010" is
// 10.
std::expected<std::uint64_t, std::string> parseNumber(std::string_view text, std::uint64_t max) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first character it cannot use, so the end check refuses trailing text
  // such as "12x". The empty check catches a bare "0x", and ec catches numbers too large for 64
  // bits. For a field with max 0xFF, "0x100" parses as 256 and fails the last test.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value > max)
    return std::unexpected(fmt::format("\"{}\" is no number from 0 to {:#x}", text, max));
  return value;
}

// "V.X.Y.Z" with `parts` members, each 0 to 255.
std::expected<std::vector<std::uint8_t>, std::string> parseVersion(std::string_view text,
                                                                   std::size_t parts) {
  std::vector<std::uint8_t> members;
  std::string_view rest = text;
  for (std::size_t i = 0; i < parts; ++i) {
    const auto dot = rest.find('.');
    const std::string_view part = i + 1 == parts ? rest : rest.substr(0, dot);
    // Too few points end the loop early. This also guards remove_prefix below, where npos + 1
    // would wrap to 0.
    if (i + 1 < parts && dot == std::string_view::npos) break;
    auto value = ParseInteger(part, 0, 255);
    if (!value) break;
    members.push_back(std::uint8_t(*value));
    if (i + 1 < parts) rest.remove_prefix(dot + 1);
  }
  if (members.size() != parts)
    return std::unexpected(fmt::format(
        "\"{}\" is no version of {} numbers from 0 to 255 joined by points", text, parts));
  return members;
}

nvr::NvrVersion toVersion(const std::vector<std::uint8_t>& m) {
  return {.V = m[0], .X = m[1], .Y = m[2], .Z = m[3]};
}

// Writes the message after the text has parsed, so a bad version leaves it unchanged. The hardware
// version has two numbers and is handled first; the others have four.
std::expected<void, std::string> setVersion(nvr::NvrSwvMessage& swv, std::string_view field,
                                            std::string_view text) {
  if (field == "DVRIHwV") {
    auto m = parseVersion(text, 2);
    if (!m) return std::unexpected(m.error());
    swv.DVRIHwV = {.X = (*m)[0], .Y = (*m)[1]};
    return {};
  }
  auto m = parseVersion(text, 4);
  if (!m) return std::unexpected(m.error());
  if (field == "DVRSysSwV")
    swv.DVRSysSwV = toVersion(*m);
  else if (field == "DVRSysCfgV")
    swv.DVRSysCfgV = toVersion(*m);
  else {
    bool found = false;
    // The loop goes on after a match because "cameras" has to reach every entry of the table; a
    // single name matches through the second test.
    for (const auto& [member, name] : nvr::kCameraVersionFields) {
      if (field == "cameras" || field == name) {
        swv.*member = toVersion(*m);
        found = true;
      }
    }
    if (!found) return std::unexpected(fmt::format("no version field {}", field));
  }
  return {};
}

// Moves the named flag away from its healthy value.
std::expected<void, std::string> setFault(nvr::DiagMessage& diag, std::string_view name) {
  const nvr::FlagProperty* flag = nvr::FindFlagProperty(name);
  if (!flag) return std::unexpected(fmt::format("no flag property {}", name));
  // The target is the opposite of the healthy value, not of the current one, so naming a flag
  // twice does not switch it back.
  nvr::SetFlag(diag, flag->Field, flag->Bit, !flag->Healthy);
  return {};
}

std::expected<void, std::string> setTemperature(nvr::DiagMessage& diag, std::string_view field,
                                                std::string_view state) {
  for (const nvr::BitFlag& flag : nvr::TempSensorFlags) {
    std::string lower;
    // Flag names are lowered for the comparison but state is not, so the option value has to be in
    // lower case. The cast keeps tolower within the range it is defined for.
    for (char c : flag.Name)
      lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == state) {
      // The whole byte is replaced by one bit, which clears a state set earlier: Bit 2 gives 0x04.
      const std::uint8_t value = std::uint8_t(1U << flag.Bit);
      (field == "dvr" ? diag.FTempSensorDVR : diag.FTempSensStor) = value;
      return {};
    }
  }
  return std::unexpected(
      fmt::format("no temperature state {} (ok, toocold, toohot, noinfo)", state));
}

// The storage unit's four bits of the recorder's fault word.
std::expected<void, std::string> setDisk(nvr::DiagMessage& diag, std::string_view state) {
  const struct {
    std::string_view state;
    bool present, minor, major, smart;
  } states[] = {
      {"ok", true, false, false, false},   {"absent", false, false, false, false},
      {"minor", true, true, false, false}, {"major", true, false, true, false},
      {"smart", true, false, false, true},
  };
  for (const auto& s : states) {
    if (s.state != state) continue;
    // All four bits are written for each state, so a later disk option fully replaces an earlier
    // one: "minor" and then "major" ends with the minor bit clear.
    for (const auto& [name, set] : {std::pair{"DIAG_DVR_IStorUPresent", s.present},
                                    {"DIAG_DVR_FStorUMinorFail", s.minor},
                                    {"DIAG_DVR_FStorUMajorFail", s.major},
                                    {"DIAG_DVR_FStorUSmartFail", s.smart}}) {
      const nvr::FlagProperty* flag = nvr::FindFlagProperty(name);
      nvr::SetFlag(diag, flag->Field, flag->Bit, set);
    }
    return {};
  }
  return std::unexpected(fmt::format("no disk state {} (ok, absent, minor, major, smart)", state));
}

// Calls f for the non-empty items between commas and stops at the first error; items handled
// before it keep their effect. "A,,B" calls f for A and B, and an empty list succeeds without a
// call. The true on success is ApplyScenarioOption's sign for a known option.
template <typename F>
std::expected<bool, std::string> forEachItem(std::string_view list, F&& f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (!item.empty())
      if (auto r = f(item); !r) return std::unexpected(r.error());
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

nvr::DiagMessage Scenario::InitialDiag() {
  return nvr::HealthyDiagMessage(0);
}

nvr::NvrSwvMessage Scenario::InitialVersions() {
  nvr::NvrSwvMessage swv;
  const nvr::NvrVersion one{.V = 1};
  swv.DVRSysSwV = swv.DVRSysCfgV = one;
  swv.DVRIHwV = {.X = 1, .Y = 0};
  for (const auto& [member, name] : nvr::kCameraVersionFields)
    swv.*member = one;
  return swv;
}

// The simulator registers these names with its option parser and prints the texts in its usage, so
// a new branch in ApplyScenarioOption needs an entry here to be reachable there. Continuation
// lines carry their own indentation because the usage code prints help unchanged.
const std::vector<ScenarioOption> kScenarioOptions{
    {"life-sign", "N", "first life sign (0 to 255); it counts up by one per datagram"},
    {"fault", "FLAG[,FLAG...]",
     "move flags off their healthy value, named as in the report (ETH_CCTV_ optional),\n"
     "                           e.g. DIAG_CAM_ABv5_Cam3_Fault, DIAG_DVR_FIpWatch, "
     "IGenSystemMod_Normal"},
    {"disk", "STATE", "storage unit: ok, absent, minor, major, smart"},
    {"temp-dvr", "STATE", "recorder temperature sensor: ok, toocold, toohot, noinfo"},
    {"temp-stor", "STATE", "storage temperature sensor: ok, toocold, toohot, noinfo"},
    {"set", "FIELD=N", "a whole diagnostic field, decimal or 0x hex, e.g. DiagDVR=0x0440"},
    {"version", "FIELD=V.X.Y.Z",
     "a version, e.g. DVRSysSwV=2.5.0.17, DVRIHwV=3.1, Cam1SwV_ABv5=4.2.10.0,\n"
     "                           cameras=4.2.0.0 (all 38 cameras)"},
    {"silence", "KIND:SECONDS",
     "diag or swv sends nothing for that long from the start (inf: never)"},
    {"raw-diag", "HEX", "send these bytes as the diagnostic datagram (any length)"},
    {"raw-swv", "HEX", "send these bytes as the software-version datagram (any length)"},
};

// Bad values are refused before the field is written. A fault list is applied item by item, so an
// error midway leaves the earlier flags changed.
std::expected<bool, std::string> ApplyScenarioOption(Scenario& scenario, std::string_view name,
                                                     std::string_view value) {
  if (name == "life-sign") {
    auto n = ParseInteger(value, 0, 255);
    if (!n) return std::unexpected(n.error());
    scenario.diag.SystemLifeSign = std::uint8_t(*n);
    return true;
  }
  if (name == "fault")
    return forEachItem(value, [&](std::string_view item) { return setFault(scenario.diag, item); });
  if (name == "disk") {
    if (auto r = setDisk(scenario.diag, value); !r) return std::unexpected(r.error());
    return true;
  }
  if (name == "temp-dvr" || name == "temp-stor") {
    // Dropping the five characters of "temp-" leaves "dvr" or "stor", the field name
    // setTemperature expects.
    if (auto r = setTemperature(scenario.diag, name.substr(5), value); !r)
      return std::unexpected(r.error());
    return true;
  }
  if (name == "set") {
    const auto pair = splitPair(value, '=');
    if (!pair) return std::unexpected(fmt::format("-set wants FIELD=N, not \"{}\"", value));
    for (const FieldRef& field : kFields) {
      if (field.name != pair->first) continue;
      // The field's own limit is checked here, which makes the narrowing in set lossless:
      // DiagDVR=0x0440 stores 1088.
      auto n = parseNumber(pair->second, field.max);
      if (!n) return std::unexpected(n.error());
      field.set(scenario.diag, *n);
      return true;
    }
    return std::unexpected(fmt::format("no diagnostic field {}", pair->first));
  }
  if (name == "version") {
    const auto pair = splitPair(value, '=');
    if (!pair)
      return std::unexpected(fmt::format("-version wants FIELD=V.X.Y.Z, not \"{}\"", value));
    if (auto r = setVersion(scenario.swv, pair->first, pair->second); !r)
      return std::unexpected(r.error());
    return true;
  }
  if (name == "silence") {
    const auto pair = splitPair(value, ':');
    if (!pair || (pair->first != "diag" && pair->first != "swv"))
      return std::unexpected(
          fmt::format("-silence wants diag:SECONDS or swv:SECONDS, not \"{}\"", value));
    auto seconds = ParseSeconds(pair->second);
    if (!seconds) return std::unexpected(seconds.error());
    (pair->first == "diag" ? scenario.diagSilence : scenario.swvSilence) =
        std::chrono::duration<double>{*seconds};
    return true;
  }
  if (name == "raw-diag" || name == "raw-swv") {
    // Whether the optional is set, not how long its content is, decides between raw and encoded
    // bytes later on.
    auto bytes = ParseHex(value);
    if (!bytes) return std::unexpected(bytes.error());
    (name == "raw-diag" ? scenario.rawDiag : scenario.rawSwv) = std::move(*bytes);
    return true;
  }
  // Not an error: the caller can tell an unknown name from a bad value.
  return false;
}

std::vector<std::uint8_t> DiagDatagram(const Scenario& scenario, std::uint64_t sequence) {
  // Raw bytes go out as they are, so a life sign in them does not count up.
  if (scenario.rawDiag) return *scenario.rawDiag;
  nvr::DiagMessage message = scenario.diag;
  // The sum is cut to eight bits, so the counter wraps: a start of 250 at sequence 10 gives 260,
  // sent as 4. The copy keeps the scenario at its starting value, so sequence has to be counted
  // from the start, not from the last datagram.
  message.SystemLifeSign = std::uint8_t((message.SystemLifeSign + sequence) & 0xFFU);
  const auto bytes = nvr::encodeDiagMessage(message);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> SwvDatagram(const Scenario& scenario) {
  if (scenario.rawSwv) return *scenario.rawSwv;
  const auto bytes = nvr::encodeSwvMessage(scenario.swv);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::string> OffHealthy(const nvr::DiagMessage& message) {
  std::vector<std::string> names;
  // Names come out in the table's order. They are cut by length without a look at the text, so
  // each has to begin with the prefix; substr throws if a name is shorter than that.
  for (const nvr::FlagProperty& flag : nvr::DiagFlagProperties())
    if (nvr::GetFlag(message, flag.Field, flag.Bit) != flag.Healthy)
      names.push_back(flag.Name.substr(kPrefix.size()));
  return names;
}

}  // namespace quillon::tools

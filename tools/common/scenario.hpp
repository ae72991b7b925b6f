#pragma once
// What the simulated recorder sends: the two datagrams and their timing,
// built up option by option from the command line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"

namespace quillon::tools {

struct Scenario {
  // The life sign counts up from this datagram's value, one per datagram.
  nvr::DiagMessage diag = InitialDiag();
  nvr::NvrSwvMessage swv = InitialVersions();
  // Sent instead of the encoded datagram, whatever its length.
  std::optional<std::vector<std::uint8_t>> rawDiag;
  std::optional<std::vector<std::uint8_t>> rawSwv;
  std::chrono::duration<double> diagInterval{1.0};
  std::chrono::duration<double> swvInterval{5.0};
  // Each kind stays silent for this long from the start; infinity: for good.
  std::chrono::duration<double> diagSilence{0.0};
  std::chrono::duration<double> swvSilence{0.0};

  static nvr::DiagMessage InitialDiag();
  // Every version 1.0.0.0, the hardware 1.0.
  static nvr::NvrSwvMessage InitialVersions();
};

// The scenario options, for the usage text: name, value, meaning.
struct ScenarioOption {
  std::string_view name;
  std::string_view value;
  std::string_view help;
};
extern const std::vector<ScenarioOption> kScenarioOptions;

// Applies one scenario option. False when `name` is none; an error for a bad value.
std::expected<bool, std::string> ApplyScenarioOption(Scenario& scenario, std::string_view name,
                                                     std::string_view value);

// The diagnostic datagram number `sequence` (from 0): the life sign advanced by it.
std::vector<std::uint8_t> DiagDatagram(const Scenario& scenario, std::uint64_t sequence);
std::vector<std::uint8_t> SwvDatagram(const Scenario& scenario);

// The flag properties (without "ETH_CCTV_") that the scenario's diagnostic
// datagram sets away from their healthy value.
std::vector<std::string> OffHealthy(const nvr::DiagMessage& message);

}  // namespace quillon::tools

/*
 * Turns one raw datagram into a report and a report into the metrics lines it adds to a spool
 * file. The datagram's size decides its kind and is checked again before decoding. The spool lines
 * come from a real registry that writes into a temporary folder, which is read back and then
 * removed.
 */
#include "common/decode.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chainmon/chainmon.hpp"
#include "chainmonitoring/chainmonitoring.hpp"
#include "morvel/timeformat.hpp"
#include "nvr/nvr_diag.hpp"
#include "nvr/nvr_swv.hpp"

namespace quillon::tools {

namespace {

// The service's application name in the spool file (its chain-monitoring set-up).
constexpr const char* kApplicationName = "YB";
constexpr const char* kServiceName = "quillon";

// A scratch folder that removes itself.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string. If it fails,
    // path_ stays empty, which is how the caller learns of it.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillon-decode.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string_view DatagramKindName(DatagramKind kind) {
  return kind == DatagramKind::Diag ? "diagnostic" : "software version";
}

std::size_t DatagramSize(DatagramKind kind) {
  return kind == DatagramKind::Diag ? nvr::kDiagMessageSize : nvr::kSwvMessageSize;
}

std::optional<DatagramKind> KindBySize(std::size_t size) {
  // This works only while the two sizes differ; if they were equal, Diag would win.
  if (size == nvr::kDiagMessageSize) return DatagramKind::Diag;
  if (size == nvr::kSwvMessageSize) return DatagramKind::Swv;
  return std::nullopt;
}

std::expected<morvel::DeviceStatus, std::string> BuildReport(
    DatagramKind kind, std::span<const std::uint8_t> datagram, const std::string& unit,
    std::chrono::system_clock::time_point time) {
  // Must come before the decoding: first<N>() on a span shorter than N is undefined behaviour.
  if (datagram.size() != DatagramSize(kind)) return std::unexpected("invalid message size");
  const std::string timestamp = morvel::ToMVTimestamp(time);
  morvel::Device device{.Identification = "CCTV", .IsAvailable = true, .Properties = {}};
  if (kind == DatagramKind::Diag) {
    device.Properties = nvr::convertToProperties(
        nvr::decodeDiagMessage(datagram.first<nvr::kDiagMessageSize>()), timestamp);
  } else {
    device.Properties = nvr::convertToProperties(
        nvr::decodeSwvMessage(datagram.first<nvr::kSwvRecordSize>()), timestamp);
  }
  return morvel::DeviceStatus{.Header = {.RollingStockNumber = unit, .TimeOfGeneration = timestamp},
                              .Device = std::vector<morvel::Device>{std::move(device)}};
}

std::expected<std::vector<std::string>, std::string> SpoolLines(
    const morvel::DeviceStatus& status) {
  // Declared first so that it is destroyed last: the stream and the registry are gone before the
  // folder is removed.
  ScratchDir scratch;
  if (scratch.path().empty()) return std::unexpected("cannot create a scratch folder");
  chainmonitoring::chainMonitoring registry;
  if (auto set = registry.SetSpoolDirectory(scratch.path()); !set)
    return std::unexpected(set.error());
  registry.SetServiceName(kServiceName);
  registry.SetApplicationName(kApplicationName);
  chainmon::UpdateChainMonitoring(registry, status);
  if (auto written = registry.serialize(); !written) return std::unexpected(written.error());

  std::ifstream in{registry.GetSpoolFile()};
  std::vector<std::string> lines;
  // Moving from line is fine here, since getline clears the string before it fills it again.
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::move(line));
  // The header line and the writer's own timestamp line are no report's.
  if (lines.size() < 2) return std::unexpected("spool file incomplete");
  lines.erase(lines.begin(), lines.begin() + 2);
  return lines;
}

}  // namespace quillon::tools

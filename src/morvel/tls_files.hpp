#pragma once
// The TLS files the back end's connection is made with: whether they changed
// since the connection was made, and what keeps them from loading.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "morvel/link_settings.hpp"

namespace quillon::morvel {

// Looks at the configured files by device, inode, size and modification
// time; a file that cannot be looked at counts by its errno. Not thread-safe.
class TlsFileWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  // Takes the files as they are now.
  explicit TlsFileWatch(const TlsSettings& settings);

  // Looks again at most once per kInterval: true when any file is not what it
  // was at the last look.
  bool changed(Clock::time_point now);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::chrono::nanoseconds modified{0};
    int error = 0;
    bool operator==(const Identity&) const = default;
  };
  std::array<Identity, 3> look() const;

  std::array<std::string, 3> paths_;
  std::array<Identity, 3> seen_;
  Clock::time_point lastLook_;
};

struct TlsFinding {
  enum class Level { Ok, Note, Warning, Problem };
  Level level;
  std::string text;
};

// How close to its end a certificate is worth a warning.
inline constexpr std::chrono::days kExpiryWarning{30};

// Loads each configured file and names what is wrong with it: missing,
// unreadable, not PEM, a key that does not match the certificate, an expired
// certificate (within kExpiryWarning: a warning). A path in
// /run/credentials/ that cannot be read, outside the unit whose credential
// folder is `credentialsDirectory`, is a note.
std::vector<TlsFinding> InspectTlsFiles(const TlsSettings& settings,
                                        std::chrono::system_clock::time_point now,
                                        const std::optional<std::string>& credentialsDirectory);

// The longest TLS file read, by the service and by -check-config alike: a
// bundle of every public CA is a quarter of it.
inline constexpr std::size_t kLongestTlsFile = 4 * 1024 * 1024;

// The configured files as read, once each; empty where not configured.
struct TlsFileBytes {
  std::string Ca;
  std::string Cert;
  std::string Key;  // the certificate's file when key_file is not set
};

// Reads each configured file and checks that it loads, or names the first
// problem that keeps one from loading ("mv_tls key_file /k: ..."). Expiry is
// the peer's to judge.
std::expected<TlsFileBytes, std::string> LoadTlsFiles(const TlsSettings& settings);

// LoadTlsFiles' problem, nullopt when all load.
std::optional<std::string> TlsLoadProblem(const TlsSettings& settings);

}  // namespace quillon::morvel

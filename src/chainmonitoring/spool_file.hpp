#pragma once
// A spool file in the making. Normally written under a dot name beside its
// target (the agent skips dot files) and renamed over the target on commit(),
// so a reader never sees a half-written file; dropped uncommitted, the
// temporary is removed. Two cases are written in place instead: a target that
// is a symbolic link (replacing it would leave the link's target stale), and a
// directory that does not let us create files where we may still write the
// files themselves (files made for the service by someone else).

#include <expected>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace quillon::chainmonitoring {

// The error texts of a spool file: a failed open (or rename), a failed write.
inline constexpr std::string_view kOpenError = "failed to open spool file";
inline constexpr std::string_view kWriteError = "failed to write line to spoolfile";

// Move-only; not thread-safe. Errors are kOpenError or kWriteError.
class SpoolFile {
 public:
  enum class Way { Replace, InPlace, InPlaceFallback };

  // Opens for writing the file that commit() makes `target`. A replacement
  // keeps the permissions (and, where allowed, the owner) of a regular target.
  static std::expected<SpoolFile, std::string> Open(std::string target);

  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&&) = delete;
  // Removes the temporary of an uncommitted replacement.
  ~SpoolFile();

  int fd() const { return fd_.get(); }
  Way way() const { return way_; }

  // Closes the file and, for a replacement, renames it over the target.
  std::expected<void, std::string> commit();

 private:
  SpoolFile(std::string target, std::string path, util::Fd fd, Way way);
  static std::expected<SpoolFile, std::string> inPlace(std::string target, Way way);

  std::string target_;
  std::string path_;  // the temporary; empty in place or once renamed
  util::Fd fd_;
  Way way_;
};

}  // namespace quillon::chainmonitoring

#include "chainmonitoring/spool_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace quillon::chainmonitoring {

std::expected<SpoolFile, std::string> SpoolFile::Open(std::string target) {
  struct stat link {};
  if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return inPlace(std::move(target), Way::InPlace);
  }
  const auto slash = target.rfind('/');
  const auto base = slash == std::string::npos ? 0 : slash + 1;
  std::string path = fmt::format("{}.{}.tmp", target.substr(0, base), target.substr(base));
  // One name per target, so a leftover of a crashed pass is reused, not piled up.
  // A leftover we may not remove means the directory refuses us as well.
  const bool stuckLeftover = ::unlink(path.c_str()) != 0 && (errno == EACCES || errno == EPERM);
  // O_EXCL: the kernel applies the umask to the new file's 0755, and never
  // follows a link someone put in its place.
  util::Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755)};
  if (!fd) {
    if (errno == EACCES || errno == EPERM || (errno == EEXIST && stuckLeftover)) {
      return inPlace(std::move(target), Way::InPlaceFallback);
    }
    return std::unexpected(std::string{kOpenError});
  }
  SpoolFile file{std::move(target), std::move(path), std::move(fd), Way::Replace};
  // Rewriting in place kept a file's permissions; the replacement keeps them too.
  struct stat old {};
  if (::stat(file.target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // Mostly they match already, and a change to the same still costs an inode write.
    struct stat made {};
    const bool known = ::fstat(file.fd(), &made) == 0;
    // Owner and group as well, where we may; an unprivileged writer keeps its own.
    if (!known || made.st_uid != old.st_uid || made.st_gid != old.st_gid)
      (void)!::fchown(file.fd(), old.st_uid, old.st_gid);
    if ((!known || (made.st_mode & 07777) != (old.st_mode & 07777)) &&
        ::fchmod(file.fd(), old.st_mode & 07777) != 0) {
      return std::unexpected(std::string{kOpenError});
    }
  }
  return file;
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      way_(other.way_) {}

SpoolFile::~SpoolFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> SpoolFile::commit() {
  // Linux releases the descriptor even when close reports an error.
  if (fd_.close() != 0) return std::unexpected(std::string{kWriteError});
  if (way_ != Way::Replace) return {};
  // The file could not take the new content: to a reader that is a failed open.
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(std::string{kOpenError});
  }
  path_.clear();
  return {};
}

SpoolFile::SpoolFile(std::string target, std::string path, util::Fd fd, Way way)
    : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)), way_(way) {}

// Through a link as an ordinary open would; mode and owner stay the file's own.
std::expected<SpoolFile, std::string> SpoolFile::inPlace(std::string target, Way way) {
  util::Fd fd{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
  if (!fd) return std::unexpected(std::string{kOpenError});
  return SpoolFile{std::move(target), {}, std::move(fd), way};
}

}  // namespace quillon::chainmonitoring

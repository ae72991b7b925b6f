#include "log/rotating_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/backup_name.hpp"
#include "log/setup.hpp"
#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/thread_name.hpp"

namespace quillon::log {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kDefaultSuffix = "-quillon.log";
// Backup names differ only by their stamp; a clash moves the stamp on by a
// millisecond rather than overwrite an earlier backup.
constexpr int kMaxStampBumps = 1000;

using util::Fd;

std::string resolveFilename(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return (dir / (std::string{program_invocation_short_name} + std::string{kDefaultSuffix}))
      .string();
}

// mkdir -p with 0744 for each directory it makes; existing ones are left alone.
bool makeDirectories(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !makeDirectories(parent)) return false;
  if (::mkdir(dir.c_str(), 0744) == 0) return true;
  // Someone else may have made it meanwhile.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Renames without replacing: false with errno EEXIST when `to` is taken.
bool renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: only this writer makes these names.
  struct stat st {};
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from, to) == 0;
}

// Holds one waiting request; a request posted while one waits is dropped. The
// thread starts with the first request and is stopped and joined on destruction.
class CleanupWorker {
 public:
  explicit CleanupWorker(std::function<void()> pass) : pass_(std::move(pass)) {}

  void post() noexcept {
    try {
      std::lock_guard lock{mutex_};
      if (pending_) return;
      if (!thread_.joinable()) {
        thread_ = std::jthread{[this](std::stop_token stop) {
          util::NameThisThread("log-cleanup");
          run(stop);
        }};
      }
      pending_ = true;
    } catch (...) {
      // No thread could be started: this request is lost, the next one tries again.
      return;
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) noexcept {
    // This thread may start before the service blocks its termination signals;
    // it must never be the one they are delivered to.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock{mutex_};
    while (wake_.wait(lock, stop, [this] { return pending_; })) {
      pending_ = false;
      lock.unlock();
      try {
        pass_();
      } catch (...) {
        // A failed pass is retried by the next request.
      }
      lock.lock();
    }
  }

  std::function<void()> pass_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

struct RotatingFile::State {
  explicit State(RotatingFileOptions opts)
      : options(std::move(opts)),
        path(resolveFilename(options.filename)),
        cleanup([this] { cleanupPass(); }) {
    dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string base = path.filename().string();
    const auto dot = base.rfind('.');
    ext = dot == std::string::npos ? std::string{} : base.substr(dot);
    prefix = base.substr(0, base.size() - ext.size()) + "-";
  }

  Millis now() const {
    return std::chrono::floor<std::chrono::milliseconds>(options.now ? options.now()
                                                                     : Clock::now());
  }

  void write(std::string_view line) {
    std::lock_guard lock{mutex};
    const auto n = static_cast<std::int64_t>(line.size());
    if (n > options.maxSizeBytes) return;
    if (file && checkDue() && !stillAtPath()) file.reset();
    errno = 0;
    if (!file && !openExistingOrNew(n)) return dropped(errno);
    errno = 0;
    if (size + n > options.maxSizeBytes && !makeRoom(n)) return dropped(errno);
    if (const int error = appendLine(line); error != 0) return dropped(error);
    if (failing) {
      failing = false;
      WriteStandardError(Level::Info, fmt::format("log file {}: writing again\n", path.string()));
    }
  }

  // Said on standard error only, since the log files are what is failing, and
  // only when the failing starts, not for every line.
  void dropped(int error) {
    if (failing) return;
    failing = true;
    const std::string reason = error != 0 ? util::ErrnoText(error) : "cannot open the file";
    WriteStandardError(Level::Warning,
                       fmt::format("log file {}: lines dropped: {}\n", path.string(), reason));
  }

  // A rotation tool may cut the file (copytruncate) or move it away and
  // create a new one, without telling us; lines written into a file that is
  // no longer at its path would be lost to the reader. So the path is looked
  // at again at most once per check interval, and before every rotation.
  bool checkDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck) return false;
    nextCheck = now + options.reopenCheckInterval;
    return true;
  }

  // Takes the open file's real size into the count; false when the path no
  // longer names that file. A path that cannot be looked up keeps the file.
  bool stillAtPath() {
    struct stat open {};
    struct stat onDisk {};
    if (::fstat(file.get(), &open) != 0) return false;
    size = open.st_size;
    if (::stat(path.c_str(), &onDisk) != 0) return errno != ENOENT;
    return onDisk.st_dev == open.st_dev && onDisk.st_ino == open.st_ino;
  }

  // The count says the line does not fit. Only a file that is still at its
  // path and really full is rotated; a moved one hands over to its successor.
  bool makeRoom(std::int64_t n) {
    if (stillAtPath()) return size + n <= options.maxSizeBytes || rotate();
    file.reset();
    return openExistingOrNew(n);
  }

  bool openExistingOrNew(std::int64_t n) {
    cleanup.post();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT && openNew();
    if (st.st_size + n >= options.maxSizeBytes) return rotate();
    Fd fd{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
    if (!fd) return openNew();
    file = std::move(fd);
    size = st.st_size;
    return true;
  }

  bool rotate() {
    file.reset();
    if (!openNew()) return false;
    cleanup.post();
    return true;
  }

  // Rename order: the live file goes to its backup name first, then a new file
  // is created under the configured name with the old one's mode, owner and group.
  bool openNew() {
    if (!makeDirectories(dir)) return false;
    mode_t mode = 0644;
    std::optional<std::pair<uid_t, gid_t>> owner;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 0777;
      owner.emplace(st.st_uid, st.st_gid);
      if (!moveAside()) return false;
    }
    // Appending, as the existing file is: after a rotation tool cuts the file
    // (copytruncate), the next line goes to its new end, not the old offset.
    Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode)};
    if (!fd) return false;
    if (owner) {
      // Best effort: without the right to give the file away, a file of our own
      // with the same mode still takes the line. fchmod undoes the umask.
      (void)!::fchown(fd.get(), owner->first, owner->second);
      (void)!::fchmod(fd.get(), mode);
    }
    file = std::move(fd);
    size = 0;
    return true;
  }

  bool moveAside() {
    Millis stamp = now();
    for (int attempt = 0; attempt < kMaxStampBumps; ++attempt) {
      const fs::path backup = dir / (prefix + FormatStamp(stamp) + ext);
      if (renameNoReplace(path.c_str(), backup.c_str())) return true;
      if (errno != EEXIST) return false;
      stamp += std::chrono::milliseconds{1};
    }
    return false;
  }

  // A line that cannot be written whole is cut back out, so that every line
  // in the file stays whole and the next one does not glue onto a fragment.
  // The cut is measured from the file's end, not from the count: a file cut
  // by a rotation tool meanwhile must not be stretched back with zeros.
  int appendLine(std::string_view line) {
    std::size_t written = 0;
    const int error = util::WriteAll(file.get(), line, &written);
    if (error == 0) {
      size += static_cast<std::int64_t>(line.size());
      return 0;
    }
    if (written == 0) return error;
    struct stat st {};
    const auto fragment = static_cast<off_t>(written);
    if (::fstat(file.get(), &st) != 0 || st.st_size < fragment ||
        ::ftruncate(file.get(), st.st_size - fragment) != 0) {
      // The fragment stays; a fresh file at the next line is better than gluing onto it.
      file.reset();
      return error;
    }
    size = st.st_size - fragment;
    return error;
  }

  // Runs on the cleanup thread; reads only what the constructor fixed.
  void cleanupPass() {
    struct Backup {
      Millis time;
      fs::path path;
      std::string name;  // without the compression suffix
    };
    const bool countLimited = options.maxBackups > 0;
    const bool ageLimited = options.maxAge > std::chrono::hours::zero();
    std::vector<Backup> backups;
    if (countLimited || ageLimited) {
      std::error_code ec;
      for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::directory || typeError) {
          continue;
        }
        auto backup = ParseBackupName(it->path().filename().string(), prefix, ext);
        if (!backup) continue;
        backups.push_back({backup->time, it->path(), std::move(backup->name)});
      }
      if (ec) backups.clear();
    }
    std::stable_sort(backups.begin(), backups.end(),
                     [](const Backup& a, const Backup& b) { return a.time > b.time; });

    std::vector<const Backup*> kept;
    std::set<std::string_view> names;
    for (const auto& backup : backups) {
      names.insert(backup.name);
      if (countLimited && names.size() > static_cast<std::size_t>(options.maxBackups)) {
        std::error_code ignored;
        fs::remove(backup.path, ignored);
      } else {
        kept.push_back(&backup);
      }
    }
    if (ageLimited) {
      const Millis cutoff = now() - options.maxAge;
      for (const Backup* backup : kept) {
        std::error_code ignored;
        if (backup->time < cutoff) fs::remove(backup->path, ignored);
      }
    }
    if (options.afterCleanup) options.afterCleanup();
  }

  RotatingFileOptions options;
  fs::path path;
  fs::path dir;
  std::string prefix;  // base name without extension, and a hyphen
  std::string ext;     // from the base name's last full stop on; may be empty

  std::mutex mutex;  // one line's size test, rotation and write at a time
  Fd file;
  std::int64_t size = 0;
  bool failing = false;  // lines are being dropped, and it was said
  std::chrono::steady_clock::time_point nextCheck;

  CleanupWorker cleanup;  // last: its thread reads the members above
};

RotatingFile::RotatingFile(RotatingFileOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

RotatingFile::~RotatingFile() = default;

void RotatingFile::Write(std::string_view line) noexcept {
  try {
    state_->write(line);
  } catch (...) {
    // Out of memory or a lock failure: the line is lost, as any failed write is.
  }
}

}  // namespace quillon::log

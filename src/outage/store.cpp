#include "outage/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "util/io.hpp"

namespace quillon::outage {

namespace {

// The file's first bytes, so that no other file is ever taken for a journal.
constexpr std::string_view kMagic = "quillon outage journal 1\n";
constexpr std::size_t kFrameHead = 8;
constexpr std::size_t kReportHead = 1 + 8 + 1 + 8 + 4;
// A packed report. 'R' held one unpacked; such a frame is refused as damaged.
constexpr char kReport = 'Z';
constexpr char kRemoval = 'D';
constexpr std::string_view kTemporaryName = ".outage.journal.new";

void appendU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out += static_cast<char>((value >> shift) & 0xff);
}

void appendU64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8)
    out += static_cast<char>((value >> shift) & 0xff);
}

std::uint64_t readLittleEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::uint32_t checksum(std::string_view payload) {
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()),
                                            static_cast<uInt>(payload.size())));
}

std::string frame(const std::string& payload) {
  std::string out;
  out.reserve(kFrameHead + payload.size());
  appendU32(out, static_cast<std::uint32_t>(payload.size()));
  appendU32(out, checksum(payload));
  out += payload;
  return out;
}

// Takes `n` bytes off the front of `in`; false when fewer are left.
bool take(std::string_view& in, std::size_t n, std::string_view& out) {
  if (in.size() < n) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// Up to `n` bytes, fewer only at the end of the file; nullopt: errno.
std::optional<std::size_t> readUpTo(int fd, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

struct Payload {
  char type = 0;
  std::uint64_t sequence = 0;
  Record record;  // with kReport
};

std::optional<Payload> decode(std::string_view in) {
  Payload out;
  std::string_view part;
  if (!take(in, 1, part)) return std::nullopt;
  out.type = part[0];
  if (!take(in, 8, part)) return std::nullopt;
  out.sequence = readLittleEndian(part);
  if (out.type == kRemoval) return in.empty() ? std::optional{out} : std::nullopt;
  if (out.type != kReport || !take(in, 1, part) || part[0] > 1) return std::nullopt;
  out.record.Sequence = out.sequence;
  out.record.Kind = part[0] == 0 ? health::Kind::Diag : health::Kind::Swv;
  if (!take(in, 8, part)) return std::nullopt;
  out.record.MadeAt = static_cast<std::int64_t>(readLittleEndian(part));
  if (!take(in, 4, part)) return std::nullopt;
  out.record.Unpacked = static_cast<std::uint32_t>(readLittleEndian(part));
  out.record.Packed = in;
  return out;
}

std::expected<void, std::string> failure(std::string_view what, const std::string& path,
                                         int error) {
  return std::unexpected(fmt::format("{} {}: {}", what, path, util::ErrnoText(error)));
}

}  // namespace

std::string EncodeRecord(const Record& record) {
  std::string payload;
  payload.reserve(kReportHead + record.Packed.size());
  payload += kReport;
  appendU64(payload, record.Sequence);
  payload += static_cast<char>(record.Kind == health::Kind::Diag ? 0 : 1);
  appendU64(payload, static_cast<std::uint64_t>(record.MadeAt));
  appendU32(payload, record.Unpacked);
  payload += record.Packed;
  return frame(payload);
}

std::string EncodeRemoval(std::uint64_t through) {
  std::string payload;
  payload += kRemoval;
  appendU64(payload, through);
  return frame(payload);
}

Contents ReadJournal(const std::string& path, std::size_t keep) {
  Contents out;
  const util::Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) {
    if (errno != ENOENT)
      out.Problems.push_back(fmt::format("cannot read it: {}", util::ErrnoText(errno)));
    return out;
  }
  std::string buffer(kMagic.size(), '\0');
  auto got = readUpTo(fd.get(), buffer.data(), kMagic.size());
  if (!got) {
    out.Problems.push_back(fmt::format("cannot read it: {}", util::ErrnoText(errno)));
    return out;
  }
  if (*got < kMagic.size() && kMagic.starts_with(std::string_view{buffer}.substr(0, *got))) {
    if (*got > 0) out.Problems.push_back("its start is torn: dropped");
    return out;
  }
  if (std::string_view{buffer} != kMagic) {
    out.Problems.push_back("it is no outage journal: dropped whole");
    return out;
  }
  // A record that barely compresses may pack a little longer than it is.
  const std::size_t longestPayload = kReportHead + ::compressBound(kLongestRecord);
  std::string unpacked;
  std::uint64_t offset = kMagic.size();
  for (;;) {
    char head[kFrameHead];
    got = readUpTo(fd.get(), head, kFrameHead);
    if (!got) {
      out.Problems.push_back(
          fmt::format("cannot read it from byte {}: {}", offset, util::ErrnoText(errno)));
      break;
    }
    if (*got == 0) break;
    const std::string_view headBytes{head, *got};
    const std::size_t size = *got == kFrameHead ? readLittleEndian(headBytes.substr(0, 4)) : 0;
    if (*got < kFrameHead || size > longestPayload) {
      out.Problems.push_back(*got < kFrameHead
                                 ? fmt::format("torn at byte {}: the rest dropped", offset)
                                 : fmt::format("garbled from byte {}: the rest dropped", offset));
      break;
    }
    buffer.resize(size);
    got = readUpTo(fd.get(), buffer.data(), size);
    if (!got || *got < size) {
      out.Problems.push_back(fmt::format("torn at byte {}: the rest dropped", offset));
      break;
    }
    offset += kFrameHead + size;
    const auto payload = checksum(buffer) == readLittleEndian(headBytes.substr(4, 4))
                             ? decode(buffer)
                             : std::nullopt;
    // The checksum covers the packed bytes; what they unpack to is checked too.
    if (!payload || (payload->type == kReport && !UnpackRecord(payload->record, unpacked))) {
      ++out.Damaged;
      continue;
    }
    out.LastSequence = std::max(out.LastSequence, payload->sequence);
    if (payload->type == kRemoval) {
      while (!out.Records.empty() && out.Records.front().Sequence <= payload->sequence)
        out.Records.pop_front();
      continue;
    }
    out.Records.push_back(std::move(payload->record));
    if (out.Records.size() > keep) {
      out.Records.pop_front();
      ++out.Overflow;
    }
  }
  if (out.Damaged > 0)
    out.Problems.push_back(
        fmt::format("{} damaged {} dropped", out.Damaged, out.Damaged == 1 ? "record" : "records"));
  return out;
}

JournalFile::JournalFile(std::string directory)
    : directory_(std::move(directory)), path_(directory_ + "/" + std::string{kJournalFileName}) {}

std::expected<void, std::string> JournalFile::Append(std::string_view frame) {
  if (!fd_) {
    fd_ = util::Fd{::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
    if (!fd_) return failure("cannot open", path_, errno);
  }
  int error = util::WriteAll(fd_.get(), frame);
  if (error == 0 && ::fdatasync(fd_.get()) != 0) error = errno;
  if (error != 0) {
    // A frame cut short would garble every later one.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) fd_.reset();
    return failure("cannot write", path_, error);
  }
  size_ += frame.size();
  // An open descriptor still writes into a file that was removed, or whose
  // directory was: that journal would not outlive the process.
  struct stat info {};
  if (::fstat(fd_.get(), &info) == 0 && info.st_nlink == 0) {
    fd_.reset();
    return std::unexpected(fmt::format("{} was removed", path_));
  }
  return {};
}

std::expected<void, std::string> JournalFile::Rewrite(const std::vector<const Record*>& records) {
  const std::string temporary = directory_ + "/" + std::string{kTemporaryName};
  util::Fd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (!out) return failure("cannot create", temporary, errno);
  std::uint64_t written = kMagic.size();
  int error = util::WriteAll(out.get(), kMagic);
  for (const Record* record : records) {
    if (error != 0) break;
    const std::string bytes = EncodeRecord(*record);
    error = util::WriteAll(out.get(), bytes);
    written += bytes.size();
  }
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (error == 0) error = out.close();
  if (error == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failure("cannot write", temporary, error);
  }
  // The rename lasts only once the directory is synced too.
  const util::Fd dir{::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir || ::fsync(dir.get()) != 0) return failure("cannot sync", directory_, errno);
  fd_ = util::Fd{::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  if (!fd_) return failure("cannot open", path_, errno);
  size_ = written;
  return {};
}

}  // namespace quillon::outage

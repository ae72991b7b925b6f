#include "log/sink.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include "log/journal.hpp"
#include "util/io.hpp"

namespace quillon::log {

namespace {

struct DescriptorWriter {
  int fd;
  std::string name;
  std::mutex mutex;  // one line at a time, so lines never interleave
};

}  // namespace

struct Sink::Writer {
  template <typename T, typename... Args>
  explicit Writer(std::in_place_type_t<T> kind, Args&&... args)
      : target(kind, std::forward<Args>(args)...) {}
  std::variant<DescriptorWriter, RotatingFile> target;
};

Sink::Sink(Level threshold, LineForm form, Prefix prefix, std::unique_ptr<Writer> writer)
    : threshold_(threshold), form_(form), prefix_(prefix), writer_(std::move(writer)) {}

Sink::~Sink() = default;

std::shared_ptr<Sink> Sink::ToDescriptor(Level threshold, int fd, std::string name, Prefix prefix) {
  auto writer = std::make_unique<Writer>(std::in_place_type<DescriptorWriter>, fd, std::move(name));
  return std::shared_ptr<Sink>(new Sink(threshold, LineForm::Text, prefix, std::move(writer)));
}

std::shared_ptr<Sink> Sink::ToFile(Level threshold, RotatingFileOptions options) {
  auto writer = std::make_unique<Writer>(std::in_place_type<RotatingFile>, std::move(options));
  return std::shared_ptr<Sink>(
      new Sink(threshold, LineForm::Json, Prefix::None, std::move(writer)));
}

std::optional<std::string> Sink::Fire(const Record& record) noexcept {
  try {
    std::string line;
    line.reserve(256);
    if (prefix_ == Prefix::Priority) line += PriorityPrefix(record.level);
    AppendLine(line, form_, record);
    if (auto* file = std::get_if<RotatingFile>(&writer_->target)) {
      file->Write(line);
      return std::nullopt;
    }
    auto& out = std::get<DescriptorWriter>(writer_->target);
    int error = 0;
    {
      std::lock_guard lock{out.mutex};
      error = util::WriteAll(out.fd, line);
    }
    if (error == 0) return std::nullopt;
    // A closed reader ends the process by SIGPIPE, whichever thread logged:
    // a thread that blocks SIGPIPE got EPIPE instead, so the signal goes to
    // the process, where a thread that does not block it takes it (raise would
    // only queue it on this thread).
    if (error == EPIPE) ::kill(::getpid(), SIGPIPE);
    return "write " + out.name + ": " + util::ErrnoText(error);
  } catch (...) {
    // Out of memory: the line is lost, and there is no text to report it with.
    return std::nullopt;
  }
}

}  // namespace quillon::log

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <string>

#include "app/run.hpp"
#include "log/setup.hpp"

// Log lines, reports and certificate expiry dates all pass through time_t.
static_assert(sizeof(std::time_t) == 8,
              "a 32-bit time_t ends in 2038: build with Debian's 64-bit time_t flags "
              "(-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)");

namespace {

// Started with a standard descriptor closed, the first file or socket opened
// would take its number and log lines would go into it.
void openStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number: this one, as the ones below are open.
      (void)!::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

// Before any library's initialiser, so none opens a file onto a closed standard descriptor.
[[gnu::used, gnu::section(".preinit_array")]] constexpr void (*kBeforeLibraries)(int, char**,
                                                                                 char**) =
    [](int, char**, char**) { openStandardDescriptors(); };

}  // namespace

int main(int argc, char** argv) noexcept try {
  return quillon::app::Run(argc, argv);
} catch (const std::exception& e) {
  // Status 1 belongs to the fatal record; anything unforeseen is a stop.
  try {
    quillon::log::WriteStandardError(quillon::log::Level::Error, std::string{e.what()} + "\n");
  } catch (...) {
    // No room left even for the text: the status says enough.
  }
  return 2;
}

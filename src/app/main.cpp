#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string>

#include "app/run.hpp"
#include "log/setup.hpp"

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

// An executable's pre-initialisers run before any library's initialiser, so
// no library can open a file onto a closed standard descriptor either.
[[gnu::used, gnu::section(".preinit_array")]] constexpr void (*kBeforeLibraries)(int, char**,
                                                                                 char**) =
    [](int, char**, char**) { openStandardDescriptors(); };

}  // namespace

// libcurl links gnutls only for its rtmp and ldap back ends, which requests
// here never reach (http and https, over OpenSSL); those set it up when used.
// gnutls asks its host through this hook whether to set itself up at load,
// which would cost about 0.9 MiB resident for nothing.
extern "C" int _gnutls_global_init_skip() {  // NOLINT(bugprone-reserved-identifier)
  return 1;
}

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

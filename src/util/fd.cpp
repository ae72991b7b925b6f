/*
 * Each closing call passes ::close a descriptor already released, so none is closed twice.
 */
#include "util/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillon::util {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(release());
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(release()) == 0 ? 0 : errno;
}

}  // namespace quillon::util

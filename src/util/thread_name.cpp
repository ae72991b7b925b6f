#include "util/thread_name.hpp"

#include <pthread.h>

namespace quillon::util {

void NameThisThread(const char* name) noexcept {
  // Fails only for a name longer than the kernel keeps; ours are shorter.
  ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace quillon::util

#pragma once
// Names for the service's threads, as `top -H`, `ps -L` and /proc show them.

namespace quillon::util {

// Names the calling thread; the kernel keeps at most 15 characters. Best
// effort: a name that cannot be set leaves the thread as it was.
void NameThisThread(const char* name) noexcept;

}  // namespace quillon::util

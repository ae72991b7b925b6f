/*
 * Moves only default-policy threads to SCHED_BATCH, with the zero priority that policy requires.
 */
#include "util/scheduling.hpp"

#include <sched.h>

namespace quillon::util {

void PreferBatchScheduling() noexcept {
  if (::sched_getscheduler(0) != SCHED_OTHER) return;
  const sched_param none{};
  ::sched_setscheduler(0, SCHED_BATCH, &none);
}

}  // namespace quillon::util

#pragma once
// How the scheduler treats the service's threads.

namespace quillon::util {

// Makes the calling thread and every thread it starts later batch work (SCHED_BATCH), so a woken
// thread waits for its waker to block; a policy other than the default is kept, a refusal ignored.
void PreferBatchScheduling() noexcept;

}  // namespace quillon::util

#pragma once
// How the scheduler treats the service's threads.

namespace quillon::util {

// Marks the calling thread, and every thread it starts afterwards, as batch
// work (SCHED_BATCH): a thread it wakes waits for it to block rather than
// preempt it. Each report is handed from thread to thread, and on a small
// machine, a virtual one above all, each preemption costs a pair of context
// switches. Keeps a policy other than the default (someone chose it). Best
// effort: where the call is refused (a system call filter) nothing changes.
void PreferBatchScheduling() noexcept;

}  // namespace quillon::util

// Memory given back to the system after a burst of work. The C library's
// allocator keeps what a burst freed in its arenas (one per thread that
// allocated under contention), resident for good; a process that shares its
// device with others gives it back once it falls idle.
#pragma once

#include <chrono>
#include <cstddef>

#include "runtime/runtime.hpp"

namespace karvel::platform {

// Sets the allocator up for a service of `threads` workers: its arenas are
// bounded to `threads` (at least 1), so the threads that allocate most keep
// one each at most; and an arena keeps up to kArenaTrimThreshold of free
// memory at its top instead of handing every freed block back at once. At
// the library's default an arena shrinks after nearly every large answer and
// the next answer faults its buffer's pages in again, which cost a proxied
// 64 KiB answer several times the CPU time of the answer itself. What the
// arenas keep goes back once the service falls idle
// (release_memory_when_idle).
inline constexpr int kArenaTrimThreshold = 1024 * 1024;
void configure_allocator(unsigned threads);

struct MemoryReleasePolicy {
  // How often the process's CPU use is looked at.
  std::chrono::steady_clock::duration period = std::chrono::seconds(5);
  // The process counts as idle over a period in which it used less CPU.
  std::chrono::nanoseconds idle_cpu = std::chrono::milliseconds(25);
  // How much the process's anonymous resident memory must have grown since
  // the last release (or since the start) before it is worth releasing.
  std::size_t min_growth = 512 * 1024;
};

// Whether to release now: the process was idle over the last period and its
// anonymous resident memory grew by at least the policy's amount since the
// last release. Resident memory, not the allocator's free memory: what a
// release gave back stays free in the allocator's books, so a second burst
// that takes those pages again and frees them leaves the free figure as it
// was, while the resident one has grown.
bool should_release_memory(const MemoryReleasePolicy& policy, std::chrono::nanoseconds cpu_in_period,
                           std::size_t resident_bytes, std::size_t resident_bytes_after_last_release);

// Runs until it is dropped: every period, releases the allocator's free
// memory (malloc_trim) when should_release_memory says so.
Task<void> release_memory_when_idle(MemoryReleasePolicy policy = {});

}  // namespace karvel::platform

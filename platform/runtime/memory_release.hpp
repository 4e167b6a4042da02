// Memory given back to the system after a burst of work. The C library's
// allocator keeps what a burst freed in its arenas (one per thread that
// allocated under contention), resident for good; a process that shares its
// device with others gives it back once it falls idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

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
// (release_memory_when_idle). An arena that grows takes kArenaTopPad more
// than it needs, the library's default, set here so that a release can
// restore it.
inline constexpr int kArenaTrimThreshold = 1024 * 1024;
inline constexpr int kArenaTopPad = 128 * 1024;
void configure_allocator(unsigned threads);

// The allocator also keeps, for each thread, up to seven freed blocks of
// each small size in a cache of the thread's own (tcache), which it empties
// only when the thread ends. After a burst those blocks lie scattered over
// the arenas and keep hundreds of pages resident that no release can give
// back, while the arenas serve the same blocks at no measurable cost. The
// library reads the setting that turns the caches off
// (kThreadCachesOff in GLIBC_TUNABLES) only when a program starts: where no
// tcache_count is set, this sets it and executes the program anew (the same
// process, with the same arguments). Returns where the setting is in force,
// where the environment sets a count of its own, in a set-user-ID program
// (whose tunables the library drops) and where the program cannot be
// executed anew; call it first thing in main, before any thread starts.
inline constexpr const char* kThreadCachesOff = "glibc.malloc.tcache_count=0";
void run_without_thread_caches(char** argv);

struct MemoryReleasePolicy {
  // How often the process's CPU use is looked at.
  std::chrono::steady_clock::duration period = std::chrono::seconds(5);
  // The process counts as idle over a period in which it used less CPU.
  std::chrono::nanoseconds idle_cpu = std::chrono::milliseconds(25);
  // How much the process's anonymous resident memory must have grown since
  // the last release (or since the start) before it is worth releasing.
  std::size_t min_growth = 512 * 1024;
  // How much of the memory in use at the last release must have been freed
  // since (idle pooled connections closing after a burst, for example)
  // before it is worth releasing again.
  std::size_t min_freed = 32 * 1024;
};

// The process's memory at one time: its anonymous resident memory, and the
// memory in use in the allocator's arenas.
struct MemoryFigures {
  std::size_t resident = 0;
  std::size_t in_use = 0;
};

// Whether to release now: the process was idle over the last period, and
// since the last release either its anonymous resident memory grew by at
// least min_growth or at least min_freed of the memory in use was freed.
// Resident memory, not the allocator's free memory, tells of a new burst:
// what a release gave back stays free in the allocator's books, so a second
// burst that takes those pages again and frees them leaves the free figure as
// it was, while the resident one has grown.
bool should_release_memory(const MemoryReleasePolicy& policy, std::chrono::nanoseconds cpu_in_period,
                           const MemoryFigures& now, const MemoryFigures& after_last_release);

// Gives the allocator's free memory back to the system: the free top of
// each worker's arena, then the free pages inside every arena and the top of
// the main heap (malloc_trim). The library shrinks a thread's arena only on a
// large free in that arena while its top exceeds the trim threshold, and
// malloc_trim leaves those tops alone; so for the moment of the release the
// threshold and the pad are zero and each worker frees one large block of its
// own. Waits for each worker in turn: call it from a thread of the blocking
// pool, with the workers idle.
void release_free_memory(const std::vector<Executor>& workers);

// Runs until it is dropped: every period, releases the allocator's free
// memory (release_free_memory, on the blocking pool) when
// should_release_memory says so.
Task<void> release_memory_when_idle(std::vector<Executor> workers, MemoryReleasePolicy policy = {});

}  // namespace karvel::platform

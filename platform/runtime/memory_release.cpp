#include "runtime/memory_release.hpp"

#include <malloc.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/kernel_file.hpp"

namespace karvel::platform {

namespace {

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The process's anonymous resident memory (heap, stacks): the resident
// pages of /proc/self/statm less its shared, file-backed ones. None when it
// cannot be read.
std::optional<std::size_t> anonymous_resident_bytes() {
  const auto statm = detail::read_kernel_file("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::size_t size = 0, resident = 0, shared = 0;
  if (std::sscanf(statm->c_str(), "%zu %zu %zu", &size, &resident, &shared) != 3 || shared > resident) {
    return std::nullopt;
  }
  return (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The process's anonymous resident memory and the memory in use in the
// allocator's arenas (blocks mapped on their own go back when freed).
std::optional<MemoryFigures> memory_figures() {
  const auto resident = anonymous_resident_bytes();
  if (!resident) return std::nullopt;
  return MemoryFigures{.resident = *resident, .in_use = ::mallinfo2().uordblks};
}

// A free of at least this size in an arena has the library look at
// shrinking the arena's top; below the size at which blocks are mapped on
// their own, so that it is taken from the arena.
constexpr std::size_t kArenaShrinkBlock = 64 * 1024;

// Frees one block of kArenaShrinkBlock in the calling thread's arena, so
// that the library trims that arena's top to the threshold and pad in force.
void shrink_own_arena() {
  void* block = ::malloc(kArenaShrinkBlock);
  // Keeps the compiler from dropping the pair as unused.
  asm volatile("" : : "r"(block) : "memory");
  ::free(block);
}

}  // namespace

void configure_allocator(unsigned threads) {
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(threads, 1U)));
  ::mallopt(M_TRIM_THRESHOLD, kArenaTrimThreshold);
  ::mallopt(M_TOP_PAD, kArenaTopPad);
}

void run_without_thread_caches(char** argv) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string current = tunables != nullptr ? tunables : "";
  if (current.find("glibc.malloc.tcache_count=") != std::string::npos || ::getauxval(AT_SECURE) != 0) return;
  const std::string wanted = current.empty() ? kThreadCachesOff : current + ":" + kThreadCachesOff;
  // The program's own path, not /proc/self/exe: the process is named after
  // the file it executes.
  char program[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return;
  program[length] = '\0';
  if (::setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
  ::execv(program, argv);
  // Not executed anew: go on with the caches, and leave the environment as
  // it was.
  if (tunables != nullptr) {
    ::setenv("GLIBC_TUNABLES", current.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
#else
  (void)argv;  // the sanitizers' allocators have caches of their own
#endif
}

void release_free_memory(const std::vector<Executor>& workers) {
  ::mallopt(M_TOP_PAD, 0);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  for (const Executor& worker : workers) {
    // The job owns the promise: a worker that shuts down destroys the job
    // without running it, which breaks the promise and ends the wait.
    std::promise<void> shrunk;
    std::future<void> done = shrunk.get_future();
    asio::post(worker, [shrunk = std::move(shrunk)]() mutable {
      shrink_own_arena();
      shrunk.set_value();
    });
    done.wait();
  }
  ::mallopt(M_TRIM_THRESHOLD, kArenaTrimThreshold);
  ::mallopt(M_TOP_PAD, kArenaTopPad);
  ::malloc_trim(0);
}

bool should_release_memory(const MemoryReleasePolicy& policy, std::chrono::nanoseconds cpu_in_period,
                           const MemoryFigures& now, const MemoryFigures& after_last_release) {
  if (cpu_in_period >= policy.idle_cpu) return false;
  return now.resident >= after_last_release.resident + policy.min_growth ||
         now.in_use + policy.min_freed <= after_last_release.in_use;
}

Task<void> release_memory_when_idle(std::vector<Executor> workers, MemoryReleasePolicy policy) {
  std::chrono::nanoseconds cpu_before = process_cpu_time();
  // The figures after the last release, or at the start. Memory given back
  // otherwise (a thread's stack, a large block unmapped on free) lowers the
  // resident mark; more memory in use raises the in-use one, so that what is
  // freed later counts from there.
  MemoryFigures after_release = memory_figures().value_or(MemoryFigures{});
  for (;;) {
    co_await sleep_for(policy.period);
    const std::chrono::nanoseconds cpu_in_period = process_cpu_time() - cpu_before;
    // Under load the allocator's locks are left alone.
    if (cpu_in_period < policy.idle_cpu) {
      if (const auto now = memory_figures()) {
        after_release.resident = std::min(after_release.resident, now->resident);
        after_release.in_use = std::max(after_release.in_use, now->in_use);
        if (should_release_memory(policy, cpu_in_period, *now, after_release)) {
          auto release = spawn_blocking([workers] { release_free_memory(workers); });
          co_await std::move(release);
          after_release = memory_figures().value_or(*now);
        }
      }
    }
    // The release's own work does not count against the next period.
    cpu_before = process_cpu_time();
  }
}

}  // namespace karvel::platform

#include "runtime/memory_release.hpp"

#include <malloc.h>
#include <time.h>

#include <algorithm>

namespace karvel::platform {

namespace {

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Bytes in the allocator's free chunks, over every arena.
std::size_t allocator_free_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
}

}  // namespace

void bound_allocator_arenas(unsigned threads) { ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(threads, 1U))); }

bool should_release_memory(const MemoryReleasePolicy& policy, std::chrono::nanoseconds cpu_in_period,
                           std::size_t free_bytes, std::size_t free_bytes_after_last_release) {
  return cpu_in_period < policy.idle_cpu && free_bytes >= free_bytes_after_last_release + policy.min_free_growth;
}

Task<void> release_memory_when_idle(MemoryReleasePolicy policy) {
  std::chrono::nanoseconds cpu_before = process_cpu_time();
  // What stays free after a release is not released again by the next one;
  // only what was freed since counts. Reused free memory lowers the mark.
  std::size_t free_after_release = 0;
  for (;;) {
    co_await sleep_for(policy.period);
    const std::chrono::nanoseconds cpu_in_period = process_cpu_time() - cpu_before;
    // Under load the allocator's locks are left alone.
    if (cpu_in_period < policy.idle_cpu) {
      const std::size_t free_now = allocator_free_bytes();
      free_after_release = std::min(free_after_release, free_now);
      if (should_release_memory(policy, cpu_in_period, free_now, free_after_release)) {
        ::malloc_trim(0);
        free_after_release = allocator_free_bytes();
      }
    }
    // The release's own work does not count against the next period.
    cpu_before = process_cpu_time();
  }
}

}  // namespace karvel::platform

#include "runtime/memory_release.hpp"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstdio>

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

}  // namespace

void configure_allocator(unsigned threads) {
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(threads, 1U)));
  ::mallopt(M_TRIM_THRESHOLD, kArenaTrimThreshold);
}

bool should_release_memory(const MemoryReleasePolicy& policy, std::chrono::nanoseconds cpu_in_period,
                           std::size_t resident_bytes, std::size_t resident_bytes_after_last_release) {
  return cpu_in_period < policy.idle_cpu && resident_bytes >= resident_bytes_after_last_release + policy.min_growth;
}

Task<void> release_memory_when_idle(MemoryReleasePolicy policy) {
  std::chrono::nanoseconds cpu_before = process_cpu_time();
  // What was resident after the last release, or at the start. Memory given
  // back otherwise (a thread's stack, a large block unmapped on free) lowers
  // the mark.
  std::size_t resident_after_release = anonymous_resident_bytes().value_or(0);
  for (;;) {
    co_await sleep_for(policy.period);
    const std::chrono::nanoseconds cpu_in_period = process_cpu_time() - cpu_before;
    // Under load the allocator's locks are left alone.
    if (cpu_in_period < policy.idle_cpu) {
      if (const auto resident_now = anonymous_resident_bytes()) {
        resident_after_release = std::min(resident_after_release, *resident_now);
        if (should_release_memory(policy, cpu_in_period, *resident_now, resident_after_release)) {
          ::malloc_trim(0);
          resident_after_release = anonymous_resident_bytes().value_or(*resident_now);
        }
      }
    }
    // The release's own work does not count against the next period.
    cpu_before = process_cpu_time();
  }
}

}  // namespace karvel::platform

#include "runtime/memory_release.hpp"

#include <gtest/gtest.h>

namespace karvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(MemoryRelease, OnlyAnIdleProcessWithNewlyFreedMemoryReleases) {
  const MemoryReleasePolicy policy{.period = 5s, .idle_cpu = 25ms, .min_free_growth = 512 * 1024};
  struct Case {
    std::chrono::nanoseconds cpu;
    std::size_t free_now, free_after_last;
    bool release;
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  for (const auto& c : {
           Case{1ms, 8 * kMiB, 0, true},              // idle after a burst
           Case{24ms, 8 * kMiB, 7 * kMiB, true},      // freed 1 MiB more since the last release
           Case{25ms, 8 * kMiB, 0, false},            // still busy
           Case{2s, 8 * kMiB, 0, false},              // under load
           Case{1ms, 8 * kMiB, 8 * kMiB, false},      // released already, nothing new
           Case{1ms, 8 * kMiB - 1, 7 * kMiB + 512 * 1024, false},
           Case{1ms, 256 * 1024, 0, false},           // too little to bother
       }) {
    EXPECT_EQ(should_release_memory(policy, c.cpu, c.free_now, c.free_after_last), c.release)
        << c.cpu.count() << "ns " << c.free_now << " " << c.free_after_last;
  }
}

}  // namespace
}  // namespace karvel::platform

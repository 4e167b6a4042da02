#include "runtime/memory_release.hpp"

#include <gtest/gtest.h>

namespace karvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(MemoryRelease, OnlyAnIdleProcessThatGrewSinceTheLastReleaseReleases) {
  const MemoryReleasePolicy policy{.period = 5s, .idle_cpu = 25ms, .min_growth = 512 * 1024};
  struct Case {
    std::chrono::nanoseconds cpu;
    std::size_t resident_now, resident_after_last;
    bool release;
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  for (const auto& c : {
           Case{1ms, 9 * kMiB, kMiB, true},                       // idle after a burst
           Case{24ms, 8 * kMiB, 7 * kMiB, true},                  // a second burst took 1 MiB again
           Case{25ms, 9 * kMiB, kMiB, false},                     // still busy
           Case{2s, 9 * kMiB, kMiB, false},                       // under load
           Case{1ms, 6 * kMiB, 6 * kMiB, false},                  // released already, nothing new
           Case{1ms, 8 * kMiB - 1, 7 * kMiB + 512 * 1024, false},  // too little to bother
       }) {
    EXPECT_EQ(should_release_memory(policy, c.cpu, c.resident_now, c.resident_after_last), c.release)
        << c.cpu.count() << "ns " << c.resident_now << " " << c.resident_after_last;
  }
}

}  // namespace
}  // namespace karvel::platform

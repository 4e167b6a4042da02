#include "runtime/available_cpus.hpp"

#include <sched.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace karvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(AvailableCpus, CpuMaxTexts) {
  struct Case {
    std::string text;
    std::optional<unsigned> cpus;
  };
  for (const auto& c : {Case{"max 100000\n", std::nullopt}, Case{"100000 100000\n", 1U},
                        Case{"150000 100000\n", 2U}, Case{"50000 100000", 1U}, Case{"800000 100000\n", 8U},
                        Case{"1 100000\n", 1U}, Case{"", std::nullopt}, Case{"100000\n", std::nullopt},
                        Case{"100000 0\n", std::nullopt}, Case{"-1 100000\n", std::nullopt}}) {
    EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << c.text;
  }
}

TEST(AvailableCpus, CgroupV2PathIsTheZeroLine) {
  EXPECT_EQ(cgroup_v2_path("0::/system.slice/karvel.service\n"), fs::path("system.slice/karvel.service"));
  EXPECT_EQ(cgroup_v2_path("4:memory:/a\n1:cpu:/b\n0::/\n"), fs::path(""));
  EXPECT_EQ(cgroup_v2_path("4:memory:/a\n1:cpu:/b\n"), std::nullopt);
}

// The smallest quota on the way from the process's cgroup up to the root
// counts; cgroups without a quota ("max", or no file) do not.
TEST(AvailableCpus, TheTightestQuotaAboveTheCgroupCounts) {
  const fs::path root = fs::path(::testing::TempDir()) / "available_cpus_cgroup";
  fs::remove_all(root);
  fs::create_directories(root / "outer/middle/inner");
  auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  write(root / "outer/cpu.max", "300000 100000\n");
  write(root / "outer/middle/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "outer/middle/inner"), 3U);
  write(root / "outer/middle/inner/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "outer/middle/inner"), 1U);
  EXPECT_EQ(cgroup_cpu_limit(root, "outer"), 3U);
  EXPECT_EQ(cgroup_cpu_limit(root / "nowhere", "outer"), std::nullopt);
  fs::remove_all(root);
}

// The affinity mask of the calling thread bounds the count.
TEST(AvailableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned before = available_cpus();
  EXPECT_GE(before, 1U);
  EXPECT_LE(before, static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(available_cpus(), 1U);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(available_cpus(), before);
}

}  // namespace
}  // namespace karvel::platform

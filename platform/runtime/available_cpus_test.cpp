/*
 * Checks the CPU count from its parts up to the whole. The parsing tests pass literal kernel texts
 * to cpu_max_limit, cgroup_path and cgroup_mount, the quota test lets cgroup_cpu_limit walk a
 * folder tree of ordinary files, and the last test calls available_cpus on the running system.
 * That last one changes the affinity of the calling thread and has to put it back.
 */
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
  // Division rounds up: 150000 over 100000 gives (150000 + 99999) / 100000 = 2, and a quota of 1
  // still gives 1. "max" and "-1" do not parse as unsigned numbers, a lone number has no period,
  // and a zero period must be refused before the division.
  for (const auto& c : {Case{"max 100000\n", std::nullopt}, Case{"100000 100000\n", 1U},
                        Case{"150000 100000\n", 2U}, Case{"50000 100000", 1U}, Case{"800000 100000\n", 8U},
                        Case{"1 100000\n", 1U}, Case{"", std::nullopt}, Case{"100000\n", std::nullopt},
                        Case{"100000 0\n", std::nullopt}, Case{"-1 100000\n", std::nullopt}}) {
    EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << c.text;
  }
}

// The hierarchy "" is cgroup v2; "cpu" the cgroup v1 one holding that
// controller, alone or with others, but not cpuacct or cpuset.
TEST(AvailableCpus, CgroupPathOfEachHierarchy) {
  struct Case {
    std::string text;
    std::string controller;
    std::optional<fs::path> path;
  };
  // The cpuset and cpuacct lines stand before the cpu line, so matching by prefix or substring
  // would return /s or /c instead of /b.
  const std::string hybrid = "4:memory:/a\n3:cpuset:/s\n2:cpuacct:/c\n1:cpu:/b\n0::/\n";
  for (const auto& c : {Case{"0::/system.slice/karvel.service\n", "", fs::path("/system.slice/karvel.service")},
                        Case{hybrid, "", fs::path("/")}, Case{hybrid, "cpu", fs::path("/b")},
                        Case{"4:memory:/a\n1:cpu:/b\n", "", std::nullopt},
                        Case{"0::/x\n", "cpu", std::nullopt},
                        Case{"5:cpu,cpuacct:/docker/abc\n0::/\n", "cpu", fs::path("/docker/abc")},
                        Case{"3:cpuset:/s\n2:cpuacct:/c\n", "cpu", std::nullopt}, Case{"", "", std::nullopt},
                        Case{"garbage\n", "", std::nullopt}}) {
    EXPECT_EQ(cgroup_path(c.text, c.controller), c.path) << c.text << " / " << c.controller;
  }
}

// The mount of each hierarchy, with the root it shows, from mount-table lines
// with and without optional fields.
TEST(AvailableCpus, CgroupMountFromTheMountTable) {
  // "shared:9" is an optional field that shifts what follows it, so the type and options must be
  // counted from the "-" and not from the start of the line. The cpuacct mount comes first to
  // catch a partial match on "cpu".
  const std::string hybrid =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // Here the mount shows /docker/abc as its root, and the comma in the mount point must not split
  // the path.
  const std::string container =
      "700 690 0:26 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
  const auto v2 = cgroup_mount(hybrid, "");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->root, fs::path("/"));
  EXPECT_EQ(v2->mount_point, fs::path("/sys/fs/cgroup/unified"));
  const auto v1 = cgroup_mount(hybrid, "cpu");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->mount_point, fs::path("/sys/fs/cgroup/cpu"));
  const auto inside = cgroup_mount(container, "cpu");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->root, fs::path("/docker/abc"));
  EXPECT_EQ(inside->mount_point, fs::path("/sys/fs/cgroup/cpu,cpuacct"));
  EXPECT_EQ(cgroup_mount(container, ""), std::nullopt);
  // Only the type follows the "-", so the line is skipped rather than read past its last field.
  EXPECT_EQ(cgroup_mount("1 2 3:4 / /x rw - cgroup\n", "cpu"), std::nullopt);
}

// The smallest quota on the way from the process's cgroup up to the root
// counts, in cgroup v2 files or cgroup v1 ones; cgroups without a quota
// ("max", -1, or no file) do not.
TEST(AvailableCpus, TheTightestQuotaAboveTheCgroupCounts) {
  const fs::path root = fs::path(::testing::TempDir()) / "available_cpus_cgroup";
  // Clears what an earlier, interrupted run may have left, since a stray quota file would change
  // the results.
  fs::remove_all(root);
  fs::create_directories(root / "outer/middle/inner");
  auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  write(root / "outer/cpu.max", "300000 100000\n");
  write(root / "outer/middle/cpu.max", "max 100000\n");
  // The inner folder has no file and the middle one says "max", so the limit is that of outer:
  // 300000 / 100000 = 3.
  EXPECT_EQ(cgroup_cpu_limit(root, "outer/middle/inner"), 3U);
  write(root / "outer/middle/inner/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "outer/middle/inner"), 1U);
  // The leading slash has to be dropped before joining, because appending an absolute path would
  // replace `root`.
  EXPECT_EQ(cgroup_cpu_limit(root, "/outer"), 3U);
  EXPECT_EQ(cgroup_cpu_limit(root / "nowhere", "outer"), std::nullopt);
  // The cgroup v1 half needs an empty tree: where a cpu.max can be read, the cfs files beside it
  // are not looked at.
  fs::remove_all(root);

  fs::create_directories(root / "a/b");
  write(root / "cpu.cfs_quota_us", "-1\n");
  write(root / "cpu.cfs_period_us", "100000\n");
  write(root / "a/b/cpu.cfs_quota_us", "-1\n");
  write(root / "a/b/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "a/b"), std::nullopt);
  write(root / "a/cpu.cfs_quota_us", "250000\n");
  write(root / "a/cpu.cfs_period_us", "100000\n");
  // 250000 / 100000 rounds up to 3, taken from the parent because the quota of -1 in a/b sets no
  // limit.
  EXPECT_EQ(cgroup_cpu_limit(root, "a/b"), 3U);
  write(root / "a/b/cpu.cfs_quota_us", "50000\n");
  // a/b now allows 50000 / 100000, rounded up to 1, which is below the parent's 3.
  EXPECT_EQ(cgroup_cpu_limit(root, "a/b"), 1U);
  fs::remove_all(root);
}

// The affinity mask of the calling thread bounds the count.
TEST(AvailableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned before = available_cpus();
  EXPECT_GE(before, 1U);
  // An upper bound and not an equality, because a CPU quota on the test's own cgroup may lower the
  // count further.
  EXPECT_LE(before, static_cast<unsigned>(CPU_COUNT(&all)));
  // CPU 0 may be outside the allowed set, so the test pins itself to the lowest CPU that is in it.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Exact whatever the quota is, since the result is never below 1.
  EXPECT_EQ(available_cpus(), 1U);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(available_cpus(), before);
}

}  // namespace
}  // namespace karvel::platform

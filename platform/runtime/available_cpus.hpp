// How many CPUs the process may use: the CPUs of its affinity mask, capped
// by the CPU quota of its cgroup and of every cgroup above it (cgroup v2
// `cpu.max`, or on a system that keeps the cpu controller in cgroup v1,
// `cpu.cfs_quota_us` over `cpu.cfs_period_us`). The runtime starts one
// worker per such CPU.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace karvel::platform {

// The CPUs this process may use now; at least 1.
unsigned available_cpus();

// The CPUs one `cpu.max` text allows: its quota divided by its period,
// rounded up ("150000 100000" allows 2); none for "max" or a text that is
// not a quota.
std::optional<unsigned> cpu_max_limit(std::string_view cpu_max);

// Where a cgroup hierarchy is mounted: the folder of the hierarchy that the
// mount shows as its root (a container may see its own cgroup there), and
// the mount point.
struct CgroupMount {
  std::filesystem::path root;
  std::filesystem::path mount_point;
};

// A hierarchy is named by a controller: "" for cgroup v2, otherwise the
// cgroup v1 hierarchy that holds that controller ("cpu").

// The process's cgroup in the hierarchy, out of the text of
// /proc/self/cgroup (the "0::" line, or the line whose controller list holds
// the controller), as an absolute path within the hierarchy; none without
// one.
std::optional<std::filesystem::path> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller);

// Where the hierarchy is mounted, out of the text of /proc/self/mountinfo
// (the first such mount); none when it is not mounted.
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view controller);

// The smallest limit of the cgroup `path` below `root` and of each cgroup
// above it, each read from its `cpu.max` or, where there is none, its
// `cpu.cfs_quota_us` and `cpu.cfs_period_us`; none when no cgroup sets a
// quota.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace karvel::platform

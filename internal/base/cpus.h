#pragma once
// How many processors the program may keep busy, for sizing its thread pools.
//
// std::thread::hardware_concurrency counts every processor of the host; a process pinned to
// two of them, or in a container allowed two processors' worth of time, that sizes its pools
// from it runs many more threads than can run at once, and its requests wait in line behind
// each other.

#include <string>
#include <string_view>

namespace panel::base {

// The processors of the calling thread's affinity mask, limited by the CPU bandwidth of its
// control group and of every group above it (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us), rounded up; at least 1.
int UsableCPUs();

// As UsableCPUs, over an affinity count, the text of /proc/self/cgroup and the mount point of
// the control group file system (for tests).
int UsableCPUsFrom(int affinity, std::string_view procCgroup, const std::string& cgroupRoot);

}  // namespace panel::base

// How many CPUs this process may really use, for sizing its I/O threads.
//
// UsableCpus counts the CPUs of the calling thread's affinity mask and lowers that to the
// cgroup's CPU quota (cgroup v2 "cpu.max", or v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us",
// the smallest along the group's path), rounded up; never less than 1. Safe to call from any
// thread; reads the files on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

unsigned UsableCpus();

// The CPU quota (in CPUs, maybe fractional) of the cgroup named by proc_self_cgroup (the text
// of /proc/self/cgroup), with the cgroup file systems mounted under root; none when unlimited.
std::optional<double> CgroupCpuQuota(const std::string& root, std::string_view proc_self_cgroup);

}  // namespace platform::http

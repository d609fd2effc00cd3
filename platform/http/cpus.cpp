/*
 * Works out a CPU count by lowering one upper bound after another. UsableCpus starts from the
 * hardware count, replaces it with the size of the affinity mask, then applies the quota
 * CgroupCpuQuota finds from the text of /proc/self/cgroup. That function picks the v1 or v2 reader
 * for each line and lets SmallestUpTo walk the directories. A quota that cannot be read or parsed
 * counts as no limit.
 */
#include "platform/http/cpus.hpp"

#include <sched.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::http {

namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report 0.
// An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The smallest quota set on dir or on one of its parents below root; quota_of gives a
// directory's own.
template <typename F>
std::optional<double> SmallestUpTo(const std::string& root, std::string dir, F quota_of) {
  // For "/svc/app" this tries "/svc/app", "/svc" and then "", which is root itself. A directory
  // without a quota does not end the walk, as a parent may still set one.
  std::optional<double> best;
  for (;;) {
    std::optional<double> q = quota_of(root + dir);
    if (q && (!best || *q < *best)) best = q;
    if (dir.empty() || dir == "/") return best;
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos || slash == 0 ? "" : dir.substr(0, slash);
  }
}

// "max 100000" (no limit) or "150000 100000" (1.5 CPUs).
std::optional<double> V2Quota(const std::string& dir) {
  std::optional<std::string> text = ReadFile(dir + "/cpu.max");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string quota;
  double period = 0;
  // The period is checked here because it is the divisor below.
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  double q = std::strtod(quota.c_str(), nullptr);
  return q > 0 ? std::optional<double>(q / period) : std::nullopt;
}

// cpu.cfs_quota_us is -1 when there is no limit.
std::optional<double> V1Quota(const std::string& dir) {
  std::optional<std::string> quota = ReadFile(dir + "/cpu.cfs_quota_us");
  std::optional<std::string> period = ReadFile(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  double q = std::strtod(quota->c_str(), nullptr);
  double p = std::strtod(period->c_str(), nullptr);
  return q > 0 && p > 0 ? std::optional<double>(q / p) : std::nullopt;
}

}  // namespace

std::optional<double> CgroupCpuQuota(const std::string& root, std::string_view proc_self_cgroup) {
  // Lines of "id:controllers:path"; "0::path" is the unified (v2) hierarchy.
  std::optional<double> best;
  std::istringstream lines{std::string(proc_self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    std::size_t c1 = line.find(':');
    // Passing npos on lets the one check below skip lines with fewer than two colons.
    std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    std::optional<double> q;
    if (controllers.empty()) {
      q = SmallestUpTo(root, path, V2Quota);
    } else {
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');) {
        // Names must match whole, so "cpuset" and "cpuacct" do not count; the directory, though,
        // is named by the full list, such as "cpu,cpuacct".
        if (name != "cpu") continue;
        q = SmallestUpTo(root + "/" + controllers, path, V1Quota);
      }
    }
    if (q && (!best || *q < *best)) best = q;
  }
  return best;
}

unsigned UsableCpus() {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure, as when the kernel's mask is larger than cpu_set_t, the hardware count stands.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    n = std::max(1, CPU_COUNT(&set));
  }
  if (std::optional<std::string> cgroup = ReadFile("/proc/self/cgroup")) {
    if (std::optional<double> q = CgroupCpuQuota("/sys/fs/cgroup", *cgroup)) {
      // A quota of 2.5 allows 3 CPUs and one of 0.5 allows 1.
      n = std::min(n, std::max(1u, static_cast<unsigned>(std::ceil(*q))));
    }
  }
  return n;
}

}  // namespace platform::http

/*
 * Checks the quota lookup against a made-up cgroup tree in a temporary folder, and UsableCpus
 * against the real affinity of the test's thread. The first test depends on no cgroup of the
 * machine; the second changes the thread's mask and has to put it back.
 */
#include "platform/http/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is on disk before anything
// reads it.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CpusTest, QuotaFromEitherCgroupVersionTheSmallestAlongThePath) {
  // One folder per process: the suite may run this test in two processes at once.
  fs::path root = fs::path(::testing::TempDir()) / ("cgroup-quota-" + std::to_string(::getpid()));
  fs::remove_all(root);
  WriteFile(root / "svc/cpu.max", "max 100000\n");
  WriteFile(root / "svc/app/cpu.max", "150000 100000\n");
  WriteFile(root / "svc/app/web/cpu.max", "max 100000\n");
  WriteFile(root / "capped/cpu.max", "50000 100000\n");
  WriteFile(root / "capped/inner/cpu.max", "400000 100000\n");
  WriteFile(root / "cpu,cpuacct/old/cpu.cfs_quota_us", "250000\n");
  WriteFile(root / "cpu,cpuacct/old/cpu.cfs_period_us", "100000\n");
  WriteFile(root / "cpu,cpuacct/free/cpu.cfs_quota_us", "-1\n");
  WriteFile(root / "cpu,cpuacct/free/cpu.cfs_period_us", "100000\n");
  // "/svc" has no limit although its child "app" does, because the walk only goes up. The
  // three-line case gets 250000 / 100000 = 2.5 from its cpu line alone.
  struct Case {
    const char* cgroup;
    std::optional<double> quota;
  } cases[] = {
      {"0::/svc/app/web\n", 1.5},   // set on a parent
      {"0::/capped/inner\n", 0.5},  // the parent's is smaller
      {"0::/svc\n", std::nullopt},
      {"0::/not-there\n", std::nullopt},
      {"4:memory:/x\n2:cpu,cpuacct:/old\n0::/\n", 2.5},
      {"2:cpu,cpuacct:/free\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(CgroupCpuQuota(root.string(), k.cgroup), k.quota) << k.cgroup;
  }
  fs::remove_all(root);
}

TEST(CpusTest, PinnedToOneCpuGivesOne) {
  cpu_set_t old;
  ASSERT_EQ(::sched_getaffinity(0, sizeof old, &old), 0);
  int first = 0;
  while (!CPU_ISSET(first, &old)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The result is kept and the old mask restored before the checks. One CPU in the mask gives
  // exactly 1 under any quota, as the quota never lowers the count below 1.
  unsigned n = UsableCpus();
  ::sched_setaffinity(0, sizeof old, &old);
  EXPECT_EQ(n, 1u);
  EXPECT_LE(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&old)));
}

}  // namespace
}  // namespace platform::http

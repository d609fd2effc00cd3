/*
 * Two collectors that gather figures about the running process at each scrape and return them as
 * metric families of one sample each. The process collector reads text files under /proc and
 * converts clock ticks to seconds and pages to bytes. The runtime collector joins the thread count
 * from /proc with glibc's allocator statistics and constants fixed at compile time. Both work
 * everything out in Collect and keep no figures between calls; callers obtain them through the two
 * factory functions at the end.
 */
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/prom/registry.hpp"

namespace platform::prom {

namespace {

// Wraps one number as a family with a single metric. It fills value, which suits counters and
// gauges but not histograms.
MetricFamily One(std::string name, std::string help, MetricType type, double v,
                 std::vector<LabelPair> labels = {}) {
  MetricFamily f{std::move(name), std::move(help), type, {}};
  Metric m;
  m.labels = std::move(labels);
  m.value = v;
  f.metrics.push_back(std::move(m));
  return f;
}

// A file that cannot be opened gives an empty string, which callers must allow for. Reading to the
// end matters because files in /proc commonly report a size of 0.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The soft limit of a /proc/self/limits row; -1 for "unlimited" or a missing row.
double SoftLimit(const std::string& limits, std::string_view row) {
  auto at = limits.find(row);
  if (at == std::string::npos) return -1;
  // The row's name holds blanks, so it is skipped by length; the first word after it is the soft
  // limit. "Max open files   1024   4096   files" gives "1024".
  std::istringstream line(limits.substr(at + row.size(), 64));
  std::string soft;
  line >> soft;
  if (soft == "unlimited" || soft.empty()) return -1;
  return std::strtod(soft.c_str(), nullptr);
}

class ProcessCollector final : public Collector {
 public:
  // The same families, in the same order, as Collect returns when /proc can be read; a family
  // added there belongs here too.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  Result<std::vector<MetricFamily>> Collect() const override {
    std::vector<MetricFamily> out;
    std::string stat = ReadFile("/proc/self/stat");
    if (stat.empty()) return out;  // no /proc: nothing, and no error
    // The fields after the command name, which is in parentheses and may hold blanks.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return out;
    // Skips the parenthesis and the blank behind it. Since rfind found the last one, a command
    // name holding ")" does not shift the fields: "7 (a) b) S 1" leaves "S 1".
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string x; rest >> x;) f.push_back(x);
    // The highest index used below is 21.
    if (f.size() < 22) return out;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Field n of the file is f[n - 3], so utime, field 14, is f[11]. Times are in clock ticks and
    // rss is in pages, while vsize is in bytes already.
    double utime = std::strtod(f[11].c_str(), nullptr);
    double stime = std::strtod(f[12].c_str(), nullptr);
    double start = std::strtod(f[19].c_str(), nullptr);
    double vsize = std::strtod(f[20].c_str(), nullptr);
    double rss = std::strtod(f[21].c_str(), nullptr);

    // At 100 ticks a second, a utime of 250 and a stime of 50 give 3 seconds.
    out.push_back(One("process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.", MetricType::kCounter,
                      (utime + stime) / ticks));
    out.push_back(
        One("process_open_fds", "Number of open file descriptors.", MetricType::kGauge, OpenFds()));
    std::string limits = ReadFile("/proc/self/limits");
    double max_fds = SoftLimit(limits, "Max open files");
    double max_vm = SoftLimit(limits, "Max address space");
    // Here an unlimited or missing row goes out as -1, unlike the memory limit below.
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::kGauge, max_fds));
    out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                      MetricType::kGauge, vsize));
    // Unlimited is reported as the largest 64-bit value.
    out.push_back(One("process_virtual_memory_max_bytes",
                      "Maximum amount of virtual memory available in bytes.", MetricType::kGauge,
                      max_vm < 0 ? 18446744073709551615.0 : max_vm));
    out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                      MetricType::kGauge, rss * page));
    // The start field counts ticks since boot, so the boot time is added: booted at 1000, with 500
    // ticks at 100 a second, gives 1005.
    out.push_back(One("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
                      BootTime() + start / ticks));
    return out;
  }

 private:
  static double OpenFds() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Leaves out "." and ".."; descriptors are listed by number.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
  }

  // The boot time in seconds since the epoch, or 0 when /proc/stat has no btime line; the start
  // time is then relative to boot.
  static double BootTime() {
    std::istringstream in(ReadFile("/proc/stat"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
  }
};

// glibc's malloc statistics, one caller at a time. glibc marks its allocator initialised
// before it has set the arena up, and mallinfo2 sets it up on first use when nothing has
// allocated through glibc yet (as under the address sanitizer, whose allocator serves the
// program): two scrapes at once could then read an arena not yet set up, and crash.
struct mallinfo2 MallInfo() {
  static std::mutex mu;
  std::lock_guard l(mu);
  return mallinfo2();
}

class RuntimeCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {"runtime_threads", "runtime_heap_inuse_bytes", "runtime_heap_free_bytes",
            "runtime_heap_mmap_bytes", "runtime_build_info"};
  }

  Result<std::vector<MetricFamily>> Collect() const override {
    std::vector<MetricFamily> out;
    double threads = 0;
    std::istringstream status(ReadFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
      // The number starts after the 8 characters of "Threads:", and strtod skips the blanks before
      // it. Without such a line the count stays 0.
      if (line.rfind("Threads:", 0) == 0) threads = std::strtod(line.c_str() + 8, nullptr);
    }
    out.push_back(One("runtime_threads", "Number of OS threads of the process.", MetricType::kGauge,
                      threads));
    struct mallinfo2 mi = MallInfo();
    // uordblks covers blocks in use in the arenas and hblkhd those mapped on their own. The mapped
    // bytes are also reported alone below, so the two gauges overlap and must not be added up.
    out.push_back(One("runtime_heap_inuse_bytes", "Bytes of heap memory allocated and in use.",
                      MetricType::kGauge, static_cast<double>(mi.uordblks + mi.hblkhd)));
    out.push_back(One("runtime_heap_free_bytes", "Bytes of heap memory held but free.",
                      MetricType::kGauge, static_cast<double>(mi.fordblks)));
    out.push_back(One("runtime_heap_mmap_bytes", "Bytes of heap memory in mmapped regions.",
                      MetricType::kGauge, static_cast<double>(mi.hblkhd)));
    // The value is a constant 1 and the labels carry the information. They are fixed at compile
    // time, so libc names the glibc version of the headers, not necessarily that of the library
    // loaded.
    out.push_back(One(
        "runtime_build_info", "Build information of the program's run time.", MetricType::kGauge, 1,
        {{"compiler", "gcc " __VERSION__},
         {"cplusplus", std::to_string(__cplusplus)},
         {"libc", "glibc " + std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__)}}));
    return out;
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace platform::prom

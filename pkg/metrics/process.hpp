#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/metrics/registry.hpp"

namespace vantrel::metrics {

// What the process metrics take from /proc/self/stat.
struct ProcessStat {
  double CpuSeconds = 0;        // user + system time
  double StartTimeSeconds = 0;  // since the Unix epoch
  double VirtualBytes = 0;
  double ResidentBytes = 0;
  double Threads = 0;
};

// Parses the content of /proc/<pid>/stat. `ticksPerSecond` is sysconf(_SC_CLK_TCK),
// `pageBytes` the page size and `bootTime` the "btime" of /proc/stat (seconds since the
// epoch). Fails, naming the file, when the text has too few fields or a field is not a
// number. The command name (in parentheses) may hold spaces and parentheses itself.
[[nodiscard]] Result<ProcessStat> ParseProcessStat(std::string_view text, double ticksPerSecond, double pageBytes,
                                                   double bootTime);
// The boot time ("btime" line) of the content of /proc/stat.
[[nodiscard]] Result<double> ParseBootTime(std::string_view procStat);
// The soft limit of "Max open files" in the content of /proc/<pid>/limits (+Inf for
// "unlimited").
[[nodiscard]] Result<double> ParseMaxOpenFiles(std::string_view limits);

// The standard process metrics of the calling process, read from /proc at each
// collection: process_cpu_seconds_total, process_start_time_seconds,
// process_virtual_memory_bytes, process_resident_memory_bytes, process_open_fds,
// process_max_fds and process_threads. A metric whose file cannot be read or parsed is
// left out of that collection rather than reported wrong.
[[nodiscard]] std::unique_ptr<Collector> NewProcessCollector();

// Registers vantrel_build_info{version="..."} 1, the version being the project's.
void RegisterBuildInfo(Registry& registry);

// The project's version ("0.1.0").
[[nodiscard]] std::string_view BuildVersion();

}  // namespace vantrel::metrics

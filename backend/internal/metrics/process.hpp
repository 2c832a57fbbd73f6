#pragma once
// The process and runtime collectors. Both read /proc/self, so they block: the registry
// runs them on the blocking pool.

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/metrics/registry.hpp"
#include "internal/result/result.hpp"

namespace vandrel::metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds.
Result<std::vector<Family>> CollectProcess();

// OS threads, allocator statistics and build information.
Result<std::vector<Family>> CollectRuntime();

// The fields of /proc/<pid>/stat that the process metrics use, in clock ticks and pages.
struct StatFields {
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::uint64_t startTime = 0;  // since boot
    std::uint64_t vsize = 0;      // bytes
    std::uint64_t rss = 0;        // pages
};
Result<StatFields> ParseStat(std::string_view text);

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
Result<std::uint64_t> ParseBootTime(std::string_view text);

// The soft limit of one line of /proc/<pid>/limits, such as "Max open files";
// "unlimited" is the largest 64-bit value.
Result<std::uint64_t> ParseSoftLimit(std::string_view text, std::string_view limit);

// The "Threads:" line of /proc/<pid>/status.
Result<std::uint64_t> ParseThreads(std::string_view text);

}  // namespace vandrel::metrics

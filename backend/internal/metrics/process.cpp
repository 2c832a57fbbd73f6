/*
 * Turns the kernel's text files about this process into metric families. CollectProcess and
 * CollectRuntime read the files, hand the text to the Parse functions, and build families once the
 * reads and parses have succeeded, so a failure there gives an error and no partial list. The
 * parsers take text rather than paths, so they also run on fixed strings. The splitting helpers
 * return views into the caller's text, which must outlive them.
 */
#include "internal/metrics/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/sys/sys.hpp"
#include "internal/text/text.hpp"

namespace vandrel::metrics {
namespace {

// The text of a /proc file, read whole (they are small and generated on each read).
Result<std::string> ReadProcFile(const char* path) { return sys::ReadFile(path); }

Result<std::uint64_t> CountOpenFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return UnknownError(fmt::format("open /proc/self/fd: {}", std::strerror(errno)));
    std::uint64_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        // The directory's own two entries are not descriptors: a listing of ".", "..", 0, 1 and 2
        // counts as 3.
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    ::closedir(dir);
    return n;
}

std::optional<std::uint64_t> ToUint(std::string_view s) { return text::ParseDecimal(s); }

// A run of spaces and tabs is one separator. A line feed is not one and stays attached to its
// word, so callers pass a single line or take words well before the end.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// The rest of the first line that begins with prefix.
std::optional<std::string_view> LineAfter(std::string_view text, std::string_view prefix) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        // With no line feed left, nl is npos and substr takes the rest, so an unterminated last
        // line is still compared.
        std::string_view line = text.substr(0, nl);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

// The first blank-separated word after the first line that begins with prefix.
std::optional<std::string_view> WordAfter(std::string_view text, std::string_view prefix) {
    std::optional<std::string_view> rest = LineAfter(text, prefix);
    if (!rest) return std::nullopt;
    std::vector<std::string_view> words = SplitBlanks(*rest);
    if (words.empty()) return std::nullopt;
    return words.front();
}

Family Gauge(std::string name, std::string help, double value) {
    return Family{std::move(name), std::move(help), Type::kGauge, {Sample{{}, value}}};
}

// The compiler that built this program, and its version.
std::pair<std::string, std::string> Compiler() {
#if defined(__clang__)
    // Tested first because clang defines __GNUC__ as well and would otherwise be reported as gcc.
    return {"clang", fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__)};
#elif defined(__GNUC__)
    return {"gcc", fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__)};
#else
    return {"unknown", "unknown"};
#endif
}

}  // namespace

Result<StatFields> ParseStat(std::string_view text) {
    // The command name in parentheses may hold blanks and parentheses itself.
    std::size_t paren = text.rfind(')');
    if (paren == std::string_view::npos) return UnknownError("unexpected format of /proc/self/stat");
    std::vector<std::string_view> f = SplitBlanks(text.substr(paren + 1));
    // f[0] is field 3 (state) of proc(5).
    auto field = [&](std::size_t n) { return n - 3 < f.size() ? ToUint(f[n - 3]) : std::nullopt; };
    // Numbers count from 1 with the command name as field 2, so field(14) reads f[11] and
    // field(24) reads f[21]. A line that is too short gives nullopt. Just these five are
    // converted, so the state letter and negative numbers elsewhere do not matter.
    auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
    if (!utime || !stime || !start || !vsize || !rss) {
        return UnknownError("unexpected format of /proc/self/stat");
    }
    return StatFields{*utime, *stime, *start, *vsize, *rss};
}

Result<std::uint64_t> ParseBootTime(std::string_view text) {
    std::optional<std::string_view> word = WordAfter(text, "btime ");
    std::optional<std::uint64_t> v = word ? ToUint(*word) : std::nullopt;
    if (!v) return UnknownError("no btime in /proc/stat");
    return *v;
}

Result<std::uint64_t> ParseSoftLimit(std::string_view text, std::string_view limit) {
    // The limit's name holds blanks, so it is matched as a prefix and the first word after it is
    // the soft limit: "Max open files  1024  1048576  files" gives 1024.
    std::optional<std::string_view> word = WordAfter(text, limit);
    // A missing line leaves word without a value, which does not equal the text, so it goes on to
    // the error below.
    if (word == "unlimited") return std::numeric_limits<std::uint64_t>::max();
    std::optional<std::uint64_t> v = word ? ToUint(*word) : std::nullopt;
    if (!v) return UnknownError(fmt::format("no \"{}\" in /proc/self/limits", limit));
    return *v;
}

Result<std::uint64_t> ParseThreads(std::string_view text) {
    // SplitBlanks drops the tab after the colon, so "Threads:\t7" gives 7.
    std::optional<std::string_view> word = WordAfter(text, "Threads:");
    std::optional<std::uint64_t> v = word ? ToUint(*word) : std::nullopt;
    if (!v) return UnknownError("no Threads in /proc/self/status");
    return *v;
}

Result<std::vector<Family>> CollectProcess() {
    Result<std::string> statText = ReadProcFile("/proc/self/stat");
    if (!statText) return statText.error();
    Result<StatFields> stat = ParseStat(*statText);
    if (!stat) return stat.error();
    // Unlike /proc/self/stat, this is about the whole machine. It supplies the boot time, because
    // the process's start is given relative to boot.
    Result<std::string> sysText = ReadProcFile("/proc/stat");
    if (!sysText) return sysText.error();
    Result<std::uint64_t> boot = ParseBootTime(*sysText);
    if (!boot) return boot.error();
    Result<std::string> limitsText = ReadProcFile("/proc/self/limits");
    if (!limitsText) return limitsText.error();
    Result<std::uint64_t> maxFds = ParseSoftLimit(*limitsText, "Max open files");
    if (!maxFds) return maxFds.error();
    Result<std::uint64_t> maxVm = ParseSoftLimit(*limitsText, "Max address space");
    if (!maxVm) return maxVm.error();
    Result<std::uint64_t> fds = CountOpenFds();
    if (!fds) return fds.error();

    // Clock ticks per second, the divisor for CPU and start times. The page size below scales rss
    // alone, as vsize is already in bytes.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::vector<Family> out;
    // At 100 ticks per second, utime 150 and stime 25 give 175 / 100 = 1.75 seconds.
    out.push_back(Family{"process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.",
                         Type::kCounter,
                         {Sample{{}, static_cast<double>(stat->utime + stat->stime) / ticks}}});
    out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(*fds)));
    out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(*maxFds)));
    out.push_back(
        Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", static_cast<double>(stat->vsize)));
    // An unlimited address space arrives as 2^64 - 1, which a double rounds to 2^64, written as
    // 1.8446744073709552e+19.
    out.push_back(Gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                        static_cast<double>(*maxVm)));
    // With 4096-byte pages, 2560 pages make 10485760 bytes.
    out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                        static_cast<double>(stat->rss) * page));
    // Boot time 1700000000 and 123456 ticks at 100 per second give 1700001234.56.
    out.push_back(Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        static_cast<double>(*boot) + static_cast<double>(stat->startTime) / ticks));
    return out;
}

Result<std::vector<Family>> CollectRuntime() {
    Result<std::string> status = ReadProcFile("/proc/self/status");
    if (!status) return status.error();
    Result<std::uint64_t> threads = ParseThreads(*status);
    if (!threads) return threads.error();
    // The fields are size_t, so sizes past 2 GiB do not wrap as they would in the int fields of
    // mallinfo.
    const struct mallinfo2 mi = ::mallinfo2();

    std::vector<Family> out;
    out.push_back(Gauge("vandrel_threads", "Number of OS threads in the process.", static_cast<double>(*threads)));
    out.push_back(Gauge("vandrel_malloc_arena_bytes",
                        "Bytes the memory allocator obtained from the system for its arenas.",
                        static_cast<double>(mi.arena)));
    out.push_back(Gauge("vandrel_malloc_mmap_bytes", "Bytes the memory allocator mapped for large blocks.",
                        static_cast<double>(mi.hblkhd)));
    // uordblks leaves out mapped blocks, so hblkhd is added: 3 MiB in arenas and 1 MiB mapped give
    // 4 MiB.
    out.push_back(Gauge("vandrel_malloc_in_use_bytes", "Bytes in allocated blocks, mapped blocks included.",
                        static_cast<double>(mi.uordblks + mi.hblkhd)));
    out.push_back(Gauge("vandrel_malloc_free_bytes", "Bytes in free blocks held by the memory allocator.",
                        static_cast<double>(mi.fordblks)));
    auto [compiler, version] = Compiler();
    // The facts are in the labels and the value is a constant 1, the usual Prometheus shape for
    // information that is text.
    out.push_back(Family{"vandrel_build_info",
                         "Build information: the compiler and its version.",
                         Type::kGauge,
                         {Sample{{{"compiler", compiler}, {"version", version}}, 1}}});
    return out;
}

}  // namespace vandrel::metrics

/*
 * Checks the parsers against fixed /proc texts and the two collectors against the running test
 * process. The parser tests can expect exact numbers; the collector tests read live values, so
 * they assert names, types, help texts and bounds that hold for a running process. ByName turns a
 * collector's list into a map for those lookups. The last test also sends the runtime families
 * through a Registry and WriteText and has CheckExposition judge the text.
 */
#include "internal/metrics/process.hpp"

#include <ctime>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "internal/metrics/exposition_check.hpp"

namespace vandrel::metrics {
namespace {

TEST(ParseStatTest, ReadsFieldsAfterTheCommandName) {
    // A command name with blanks and parentheses must not shift the fields.
    const char* stat =
        "4242 (my (odd) cmd) S 1 4242 4242 0 -1 4194560 1990 0 0 0 150 25 0 0 20 0 9 0 "
        "123456 10485760 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    // With the state S as field 3, 150 and 25 are fields 14 and 15, and 123456, 10485760 and 2560
    // are fields 22 to 24.
    Result<StatFields> got = ParseStat(stat);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->utime, 150u);
    EXPECT_EQ(got->stime, 25u);
    EXPECT_EQ(got->startTime, 123456u);
    EXPECT_EQ(got->vsize, 10485760u);
    EXPECT_EQ(got->rss, 2560u);
}

TEST(ParseStatTest, RefusesShortOrBrokenText) {
    // In turn: no text, no closing parenthesis, too few fields, and words that are not numbers
    // where fields 14 and 15 belong.
    for (const char* text : {"", "4242 cmd S 1 2 3", "4242 (cmd) S 1 2 3", "4242 (cmd) S x x x x x x x x x x x x"}) {
        EXPECT_FALSE(ParseStat(text).ok()) << text;
    }
}

// The soft and hard limits differ for open files, so reading the wrong column would give 1048576
// and not 1024.
const char* const kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 1048576              files     \n"
    "Max address space         unlimited            unlimited            bytes     \n";

TEST(ParseLimitsTest, SoftLimits) {
    Result<std::uint64_t> files = ParseSoftLimit(kLimits, "Max open files");
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(*files, 1024u);
    Result<std::uint64_t> vm = ParseSoftLimit(kLimits, "Max address space");
    ASSERT_TRUE(vm.ok());
    EXPECT_EQ(*vm, std::numeric_limits<std::uint64_t>::max());
    // A limit without a line is an error, not zero or unlimited.
    EXPECT_FALSE(ParseSoftLimit(kLimits, "Max locked memory").ok());
}

TEST(ParseProcTest, BootTimeAndThreads) {
    // The wanted line is not the first, so the search has to pass over others to reach it.
    Result<std::uint64_t> boot = ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
    ASSERT_TRUE(boot.ok());
    EXPECT_EQ(*boot, 1700000000u);
    EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n").ok());

    Result<std::uint64_t> threads = ParseThreads("Name:\tx\nThreads:\t7\nSigQ:\t0/1\n");
    ASSERT_TRUE(threads.ok());
    EXPECT_EQ(*threads, 7u);
    EXPECT_FALSE(ParseThreads("Name:\tx\n").ok());
}

std::map<std::string, Family> ByName(std::vector<Family> families) {
    std::map<std::string, Family> out;
    // emplace keeps the first of two families with the same name, so a duplicate shows up as a
    // smaller map.
    for (Family& f : families) out.emplace(f.name, std::move(f));
    return out;
}

TEST(CollectProcessTest, ReadsThisProcess) {
    Result<std::vector<Family>> got = CollectProcess();
    ASSERT_TRUE(got.ok()) << got.error().message;
    std::map<std::string, Family> f = ByName(*got);
    ASSERT_EQ(f.size(), 7u);
    for (const char* name :
         {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
          "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds"}) {
        // Presence is asserted first because operator[] would insert an empty Family for a missing
        // name.
        ASSERT_EQ(f.count(name), 1u) << name;
        ASSERT_EQ(f[name].samples.size(), 1u) << name;
    }
    EXPECT_EQ(f["process_cpu_seconds_total"].type, Type::kCounter);
    EXPECT_EQ(f["process_cpu_seconds_total"].help, "Total user and system CPU time spent in seconds.");
    EXPECT_EQ(f["process_start_time_seconds"].help, "Start time of the process since unix epoch in seconds.");
    EXPECT_GE(f["process_open_fds"].samples[0].value, 3);  // stdin, stdout, stderr
    EXPECT_GT(f["process_max_fds"].samples[0].value, 0);
    EXPECT_GT(f["process_resident_memory_bytes"].samples[0].value, 0);
    // Resident pages belong to the mapped address space, so this order holds once both values are
    // in bytes.
    EXPECT_GE(f["process_virtual_memory_bytes"].samples[0].value, f["process_resident_memory_bytes"].samples[0].value);
    double start = f["process_start_time_seconds"].samples[0].value;
    double now = static_cast<double>(std::time(nullptr));
    // One second of slack, since now is cut to whole seconds while start has a fraction.
    EXPECT_LE(start, now + 1);
    // Assumes a test process less than an hour old. A start time without the boot time added would
    // fall far below this.
    EXPECT_GT(start, now - 3600);
}

TEST(CollectRuntimeTest, ThreadsAllocatorAndBuild) {
    Result<std::vector<Family>> got = CollectRuntime();
    ASSERT_TRUE(got.ok()) << got.error().message;
    std::map<std::string, Family> f = ByName(*got);
    ASSERT_EQ(f.count("vandrel_threads"), 1u);
    EXPECT_GE(f["vandrel_threads"].samples[0].value, 1);
    ASSERT_EQ(f.count("vandrel_malloc_in_use_bytes"), 1u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizer allocators leave mallinfo2() at zero
    EXPECT_GT(f["vandrel_malloc_in_use_bytes"].samples[0].value, 0);
#endif
    ASSERT_EQ(f.count("vandrel_build_info"), 1u);
    const Sample& info = f["vandrel_build_info"].samples.at(0);
    EXPECT_EQ(info.value, 1);
    ASSERT_EQ(info.labels.size(), 2u);
    EXPECT_EQ(info.labels[0].name, "compiler");
    EXPECT_EQ(info.labels[1].name, "version");
    EXPECT_FALSE(info.labels[1].value.empty());
    Registry r;
    r.Register(CollectRuntime);
    // CollectRuntime lists its families unsorted, threads first and build information last; Gather
    // puts them in the name order that CheckExposition demands.
    Result<std::vector<Family>> gathered = r.Gather();
    ASSERT_TRUE(gathered.ok());
    EXPECT_EQ(CheckExposition(WriteText(*gathered)), "");
}

}  // namespace
}  // namespace vandrel::metrics

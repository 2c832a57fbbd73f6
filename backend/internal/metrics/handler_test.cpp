/*
 * Tests the metrics endpoint from header parsing up to whole scrapes. Most scrape tests build a
 * fresh Registry with its own HandlerMetrics, so exact counts can be expected, while the last two
 * go through ServeMetrics and share the process-wide registry. Bodies are compared as text,
 * unzipped first where needed, or passed to CheckExposition or promtool for their format.
 */
#include "internal/metrics/handler.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/httpd/testing.hpp"

#include "internal/metrics/exposition_check.hpp"

namespace vandrel::metrics {
namespace {

struct AcceptCase {
    const char* header;
    bool gzip;
};

// GoogleTest finds this overload by its name and uses it to show the header in parameter listings
// and failure messages.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << '"' << c.header << '"'; }

// Covers letter case, the q range, and explicit against wildcard entries. In "identity;q=1,
// *;q=0.1" the identity entry is ignored and the wildcard's 0.1 is enough. In " , gzip ," the
// empty elements match no coding and change nothing.
const AcceptCase kAcceptCases[] = {
    {"", false},
    {"gzip", true},
    {"GZip", true},
    {"x-gzip", true},
    {"deflate, gzip;q=1.0, *;q=0.5", true},
    {"gzip;q=0.001", true},
    {"br, deflate", false},
    {"gzip;q=0", false},
    {"gzip; q=0.000", false},
    {"*", true},
    {"*;q=0", false},
    {"gzip;q=0, *", false},  // the explicit entry wins over the wildcard
    {"identity;q=1, *;q=0.1", true},
    {"gzipx", false},
    {"gzip;q=abc", false},  // a malformed element counts for nothing
    {"gzip;q=2", false},
    {" , gzip ,", true},
};

class AcceptsGzipTest : public ::testing::TestWithParam<AcceptCase> {};
TEST_P(AcceptsGzipTest, Decides) { EXPECT_EQ(AcceptsGzip(GetParam().header), GetParam().gzip); }
INSTANTIATE_TEST_SUITE_P(Headers, AcceptsGzipTest, ::testing::ValuesIn(kAcceptCases));

// Inflates a whole gzip stream in memory. It returns a value, so it reports problems with EXPECT,
// as ASSERT works only in void functions.
std::string Gunzip(const std::string& data) {
    z_stream zs{};
    // The added 16 accepts only the gzip wrapper, so a bare zlib stream would fail here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out;
    char buf[16384];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Z_OK means there is more to come. Truncated or corrupt input yields another code, which ends
    // the loop and fails the Z_STREAM_END check below.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is the unused part of buf, so the difference is what this pass produced;
        // 100000 bytes need seven passes of up to 16384.
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

TEST(GzipTest, RoundTrips) {
    std::string text(100000, 'm');
    std::optional<std::string> z = Gzip(text);
    ASSERT_TRUE(z.has_value());
    EXPECT_LT(z->size(), text.size());
    // The two bytes that open every gzip stream.
    EXPECT_EQ(z->substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(Gunzip(*z), text);
    // Empty input still has to give a complete stream, with header and trailer.
    EXPECT_EQ(Gunzip(*Gzip("")), "");
}

using httpd::testing::FakeExchange;
using httpd::testing::RunTask;

// One scrape with the given Accept-Encoding lines.
httpd::Response Scrape(const Registry& registry, HandlerMetrics& own, std::vector<std::string> accept = {}) {
    FakeExchange ex;
    ex.req.method = "GET";
    ex.req.path = "/metrics";
    // Add is called once per entry, to exercise the joining of repeated header lines in Serve.
    for (const std::string& a : accept) ex.req.headers.Add("Accept-Encoding", a);
    RunTask(Serve(ex, registry, own));
    return ex.res;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(ServeTest, CountsAfterServing) {
    Registry registry;
    HandlerMetrics own(registry);

    // The body below shows this scrape in flight, but 0 for code 200, because End runs only after
    // the text is rendered. The in-flight family is expected first although Collect returns it
    // second.
    httpd::Response first = Scrape(registry, own);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_FALSE(first.headers.Has("Content-Encoding"));
    EXPECT_EQ(first.body,
              "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
              "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
              "promhttp_metric_handler_requests_in_flight 1\n"
              "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
              "# TYPE promhttp_metric_handler_requests_total counter\n"
              "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
              "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
              "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");

    // The first scrape is now counted, and the gauge reads 1 rather than 2 because End lowered it
    // again.
    httpd::Response second = Scrape(registry, own);
    EXPECT_TRUE(Contains(second.body, "promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
    EXPECT_TRUE(Contains(second.body, "promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST(ServeTest, GzipWhenAccepted) {
    Registry registry;
    HandlerMetrics own(registry);
    // This scrape also raises the count for code 200 to the 1 expected in the zipped text below.
    std::string plain = Scrape(registry, own).body;

    httpd::Response zipped = Scrape(registry, own, {"deflate", "gzip;q=0.8"});
    EXPECT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::string text = Gunzip(zipped.body);
    EXPECT_EQ(CheckExposition(text), "");
    EXPECT_TRUE(Contains(text, "promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));

    httpd::Response refused = Scrape(registry, own, {"gzip;q=0"});
    EXPECT_FALSE(refused.headers.Has("Content-Encoding"));
    EXPECT_EQ(CheckExposition(refused.body), "");
}

TEST(ServeTest, GatherFailureAnswers500AndIsCounted) {
    Registry registry;
    HandlerMetrics own(registry);
    bool fail = true;
    // Captures fail by reference, so the same registry can be made to recover later in the test.
    registry.Register([&fail]() -> Result<std::vector<Family>> {
        if (fail) return UnknownError("open /proc/self/stat: no such file");
        return std::vector<Family>{};
    });

    // Gzip is offered here, yet the error answer has to stay uncompressed.
    httpd::Response res = Scrape(registry, own, {"gzip"});
    EXPECT_EQ(res.status, 500);
    // Serve writes the first line and the blank one; the error count and the bulleted message come
    // from the registry's combined error.
    EXPECT_EQ(res.body,
              "An error has occurred while serving metrics:\n\n"
              "1 error(s) occurred:\n* open /proc/self/stat: no such file\n");
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res.headers.Has("Content-Encoding"));

    fail = false;
    // The failed scrape shows up under 500, while this successful one is not yet counted under
    // 200.
    std::string body = Scrape(registry, own).body;
    EXPECT_TRUE(Contains(body, "promhttp_metric_handler_requests_total{code=\"500\"} 1\n"));
    EXPECT_TRUE(Contains(body, "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
}

std::string ScrapeProcess() {
    FakeExchange ex;
    // ServeMetrics does not look at the method, so a POST is answered with 200 too.
    ex.req.method = "POST";
    RunTask(ServeMetrics(ex));
    EXPECT_EQ(ex.res.status, 200);
    return ex.res.body;
}

TEST(ServeMetricsTest, ProcessRegistryIsWellFormed) {
    std::string body = ScrapeProcess();
    EXPECT_EQ(CheckExposition(body), "");
    for (const char* name :
         {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
          "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
          "vandrel_threads", "vandrel_malloc_in_use_bytes", "vandrel_build_info",
          "promhttp_metric_handler_requests_total", "promhttp_metric_handler_requests_in_flight"}) {
        // The leading newline and trailing space make the whole name match, so a longer name with
        // the same start does not count.
        EXPECT_TRUE(Contains(body, std::string("\n# TYPE ") + name + " ")) << name;
    }
}

TEST(ServeMetricsTest, PromtoolAccepts) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    std::string body = ScrapeProcess();
    std::string path = ::testing::TempDir() + "metrics.txt";
    std::ofstream(path) << body;
    // Error output is merged into the pipe, so that out holds everything promtool prints.
    std::string cmd = "promtool check metrics < '" + path + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // Waits for promtool to exit, so the input file is removed only after it has been read.
    int rc = ::pclose(p);
    std::remove(path.c_str());
    EXPECT_EQ(rc, 0) << out << "\n" << body;
    // Any message fails the test, even when the exit status is 0.
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vandrel::metrics

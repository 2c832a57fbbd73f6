/*
 * Runs FileServer against a small fixture and compares status, headers and body. Two tables cover
 * paths and ranges: Serve turns a row into a request, and Check compares the answer with the row's
 * expectations. Longer answers, such as a listing or a multipart body with its random boundary,
 * have tests of their own. Further tests cover CleanPath, TypeByExtension and the coroutine entry
 * points.
 */
#include "internal/assets/static_assets.hpp"

#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/httpd/testing.hpp"

namespace vandrel::assets {
namespace {

using namespace std::string_literals;

// The s suffix matters: the data starts with a zero byte, so from a plain C string it would come
// out empty.
const std::string kBinary = "\x00\x01\x02 binary"s;

// The entries are picked for the cases: "data" and "notes" have no extension and must be sniffed,
// theme.CSS has one in capitals, "files" has no index.html and odd names for the listing, and the
// digits of readme.txt equal their own offsets, which makes ranges easy to read. The bundle keeps
// only views of the data, so it has to come from literals or from a constant such as kBinary.
const Bundle& Fixture() {
    static const Bundle bundle{
        {"index.html", "<!doctype html><title>home</title>"},
        {"app.js", "console.log(1)"},
        {"theme.CSS", "body{}"},
        {"data", kBinary},
        {"notes", "plain words"},
        {"empty.txt", ""},
        {"docs/readme.txt", "0123456789"},
        {"files/a b.txt", "a"},
        {"files/x<y>.txt", "x"},
        {"files/q?.txt", "q"},
        {"files/c:d.txt", "c"},
        {"files/sub/deep.txt", "d"},
    };
    return bundle;
}

// One request and what to expect of the answer. Only the listed headers are compared. Tests that
// build a Want by hand and skip Check put 0 for the status, which is then never read.
struct Want {
    const char* desc;
    std::string method;
    std::string path;
    std::string query;
    std::vector<httpd::Header> reqHeaders;
    int status;
    // Headers the answer must carry; an empty value means the header must be absent.
    std::map<std::string, std::string> resHeaders;
    std::optional<std::string> body;  // nullopt: not checked
};

// Calls the server directly, with a fresh request and response each time, so rows cannot affect
// one another.
httpd::Response Serve(const Bundle& bundle, const Want& w) {
    httpd::Request req;
    req.method = w.method;
    req.path = w.path;
    req.query = w.query;
    req.hasQuery = !w.query.empty();
    for (const auto& h : w.reqHeaders) req.headers.Add(h.name, h.value);
    httpd::Response res;
    FileServer(bundle).Serve(req, res);
    return res;
}

void Check(const Want& w, const httpd::Response& res) {
    EXPECT_EQ(res.status, w.status) << w.desc;
    for (const auto& [name, value] : w.resHeaders) {
        if (value.empty()) {
            EXPECT_FALSE(res.headers.Has(name)) << w.desc << ": " << name;
        } else {
            EXPECT_EQ(res.headers.Get(name), value) << w.desc << ": " << name;
        }
    }
    if (w.body) {
        EXPECT_EQ(res.body, *w.body) << w.desc;
    }
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
// The server's own constant has no line break; the answer is expected to end in one.
const std::string kNotFound = "404 page not found\n";

// A redirect row gives the Location exactly as sent, relative to the requested URL. In "/docs/.."
// the cleaned name is the root, but the path has no slash at the end, so its last element ".."
// turns into "../". "/nope/index.html" redirects although there is no such directory, because that
// rule comes before the lookup. Paths that do not begin with "/" are refused with 404 rather than
// cleaned.
const Want kPathCases[] = {
    {"root serves index.html",
     "GET",
     "/",
     "",
     {},
     200,
     {{"Content-Type", kHtml}, {"Accept-Ranges", "bytes"}, {"Last-Modified", ""}},
     "<!doctype html><title>home</title>"},
    {"index.html redirects to ./", "GET", "/index.html", "", {}, 301, {{"Location", "./"}, {"Content-Type", ""}}, ""},
    {"index.html redirect keeps the query", "GET", "/index.html", "a=1", {}, 301, {{"Location", "./?a=1"}}, ""},
    {"index.html redirect without looking", "GET", "/nope/index.html", "", {}, 301, {{"Location", "./"}}, ""},
    {"directory without slash", "GET", "/docs", "", {}, 301, {{"Location", "docs/"}}, ""},
    {"directory redirect keeps the query", "GET", "/docs", "x=y", {}, 301, {{"Location", "docs/?x=y"}}, ""},
    {"file with slash", "GET", "/docs/readme.txt/", "", {}, 301, {{"Location", "../readme.txt"}}, ""},
    {"missing name",
     "GET",
     "/missing.js",
     "",
     {},
     404,
     {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}},
     kNotFound},
    {"missing below a file", "GET", "/app.js/x", "", {}, 404, {}, kNotFound},
    {"path not rooted", "GET", "app.js", "", {}, 404, {}, kNotFound},
    {"empty path", "CONNECT", "", "", {}, 404, {}, kNotFound},
    {"dot-dot is cleaned", "GET", "/docs/../app.js", "", {}, 200, {}, "console.log(1)"},
    {"dot-dot never leaves the root", "GET", "/../../app.js", "", {}, 200, {}, "console.log(1)"},
    {"repeated slashes collapse", "GET", "//docs///readme.txt", "", {}, 200, {}, "0123456789"},
    {"cleaned to the root without slash", "GET", "/docs/..", "", {}, 301, {{"Location", "../"}}, ""},
    {"javascript type",
     "GET",
     "/app.js",
     "",
     {},
     200,
     {{"Content-Type", "text/javascript; charset=utf-8"}},
     std::nullopt},
    {"extension case ignored",
     "GET",
     "/theme.CSS",
     "",
     {},
     200,
     {{"Content-Type", "text/css; charset=utf-8"}},
     std::nullopt},
    {"sniffed binary", "GET", "/data", "", {}, 200, {{"Content-Type", "application/octet-stream"}}, kBinary},
    {"sniffed text", "GET", "/notes", "", {}, 200, {{"Content-Type", kText}}, "plain words"},
    {"head answers like get",
     "HEAD",
     "/app.js",
     "",
     {},
     200,
     {{"Content-Type", "text/javascript; charset=utf-8"}, {"Accept-Ranges", "bytes"}},
     "console.log(1)"},
    {"any method serves", "POST", "/notes", "", {}, 200, {}, "plain words"},
};

// Rows on readme.txt work with 10 bytes at offsets 0 to 9, so "bytes=-3" starts at 7, and 10 is
// the first start that overlaps nothing. Two kinds of 416 are told apart by Content-Range: a
// well-formed range past the end carries the size, a malformed one goes without the header.
// "bytes=0-9,0-9" asks for 20 bytes of 10 and gets the plain file with 200. The rows at the end
// cover the conditional headers, where an entity tag never matches and only "*" does.
const Want kRangeCases[] = {
    {"first bytes",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=0-3"}},
     206,
     {{"Content-Range", "bytes 0-3/10"}, {"Accept-Ranges", "bytes"}, {"Content-Type", kText}},
     "0123"},
    {"open end",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=7-"}},
     206,
     {{"Content-Range", "bytes 7-9/10"}},
     "789"},
    {"suffix", "GET", "/docs/readme.txt", "", {{"Range", "bytes=-3"}}, 206, {{"Content-Range", "bytes 7-9/10"}}, "789"},
    {"suffix longer than the file",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=-20"}},
     206,
     {{"Content-Range", "bytes 0-9/10"}},
     "0123456789"},
    {"end past the file",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=5-100"}},
     206,
     {{"Content-Range", "bytes 5-9/10"}},
     "56789"},
    {"blanks around items",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes= 2 - 3 ,"}},
     206,
     {{"Content-Range", "bytes 2-3/10"}},
     "23"},
    {"one range past the end is dropped",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=0-1,20-"}},
     206,
     {{"Content-Range", "bytes 0-1/10"}},
     "01"},
    {"start past the end",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=10-"}},
     416,
     {{"Content-Range", "bytes */10"}, {"Content-Type", kText}, {"Accept-Ranges", ""}},
     "invalid range: failed to overlap\n"},
    {"empty suffix",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=-0"}},
     416,
     {{"Content-Range", "bytes */10"}},
     std::nullopt},
    {"reversed",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=3-1"}},
     416,
     {{"Content-Range", ""}},
     "invalid range\n"},
    {"other unit", "GET", "/docs/readme.txt", "", {{"Range", "items=0-1"}}, 416, {}, "invalid range\n"},
    {"not a number", "GET", "/docs/readme.txt", "", {{"Range", "bytes=a-b"}}, 416, {}, "invalid range\n"},
    {"no dash", "GET", "/docs/readme.txt", "", {{"Range", "bytes=5"}}, 416, {}, "invalid range\n"},
    {"ranges larger than the file",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=0-9,0-9"}},
     200,
     {{"Content-Range", ""}},
     "0123456789"},
    {"empty file ignores the range",
     "GET",
     "/empty.txt",
     "",
     {{"Range", "bytes=0-"}},
     200,
     {{"Content-Range", ""}},
     ""},
    {"if-range never matches",
     "GET",
     "/docs/readme.txt",
     "",
     {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
     200,
     {{"Content-Range", ""}},
     "0123456789"},
    {"if-none-match star", "GET", "/app.js", "", {{"If-None-Match", "*"}}, 304, {}, ""},
    {"if-none-match star on post", "POST", "/app.js", "", {{"If-None-Match", "\"a\", *"}}, 412, {}, ""},
    {"if-none-match other tag", "GET", "/app.js", "", {{"If-None-Match", "\"a\""}}, 200, {}, "console.log(1)"},
    {"if-match other tag", "GET", "/app.js", "", {{"If-Match", "\"a\""}}, 412, {}, ""},
    {"empty if-match is absent", "GET", "/app.js", "", {{"If-Match", ""}}, 200, {}, "console.log(1)"},
    {"if-match star", "GET", "/app.js", "", {{"If-Match", "*"}}, 200, {}, "console.log(1)"},
};

void PrintTo(const Want& w, std::ostream* os) { *os << w.desc; }

// Names must differ within a suite, so two rows of a table may not share a description, nor differ
// only in punctuation: "a-b" and "a b" would both become "a_b".
std::string CaseName(const ::testing::TestParamInfo<Want>& info) {
    std::string name = info.param.desc;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

class PathTest : public ::testing::TestWithParam<Want> {};
TEST_P(PathTest, Answers) { Check(GetParam(), Serve(Fixture(), GetParam())); }
// Each row runs as a separate test, for example Paths/PathTest.Answers/directory_without_slash.
INSTANTIATE_TEST_SUITE_P(Paths, PathTest, ::testing::ValuesIn(kPathCases), CaseName);

class RangeTest : public ::testing::TestWithParam<Want> {};
TEST_P(RangeTest, Answers) { Check(GetParam(), Serve(Fixture(), GetParam())); }
INSTANTIATE_TEST_SUITE_P(Ranges, RangeTest, ::testing::ValuesIn(kRangeCases), CaseName);

TEST(StaticAssetsTest, ListsDirectoryWithoutIndex) {
    httpd::Response res = Serve(Fixture(), {"listing", "GET", "/files/", "", {}, 0, {}, {}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), kHtml);
    // Entries come in byte order of their names, with "sub" among the files. "c:d.txt" needs "./"
    // in front, or a browser would take "c" for a scheme.
    EXPECT_EQ(res.body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"a%20b.txt\">a b.txt</a>\n"
              "<a href=\"./c:d.txt\">c:d.txt</a>\n"
              "<a href=\"q%3F.txt\">q?.txt</a>\n"
              "<a href=\"sub/\">sub/</a>\n"
              "<a href=\"x%3Cy%3E.txt\">x&lt;y&gt;.txt</a>\n"
              "</pre>\n");
}

TEST(StaticAssetsTest, MultipleRangesAnswerMultipart) {
    // The suffix "-2" of 10 bytes is 8-9. Together the ranges ask for 4 bytes, less than the file,
    // so both are kept and sent as parts.
    httpd::Response res =
        Serve(Fixture(), {"multi", "GET", "/docs/readme.txt", "", {{"Range", "bytes=0-1,-2"}}, 0, {}, {}});
    EXPECT_EQ(res.status, 206);
    std::string type(res.headers.Get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is random, so it is taken from the header and used to build the expected body.
    std::string b = type.substr(prefix.size());
    EXPECT_FALSE(b.empty());
    EXPECT_EQ(res.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: " + kText + "\r\n\r\n01\r\n--" +
                            b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: " + kText + "\r\n\r\n89\r\n--" + b +
                            "--\r\n");
}

TEST(StaticAssetsTest, EmptyBundleAnswersNotFound) {
    Bundle empty;
    for (const char* path : {"/", "/app.js", "/docs/"}) {
        httpd::Response res = Serve(empty, {"", "GET", path, "", {}, 0, {}, {}});
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body, kNotFound) << path;
    }
    // The redirect for index.html does not consult the bundle, so it works even here and keeps the
    // query.
    httpd::Response res = Serve(empty, {"", "GET", "/index.html", "a=1", {}, 0, {}, {}});
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.headers.Get("Location"), "./?a=1");
}

struct CleanCase {
    const char* in;
    const char* out;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.in; }

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};
TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().out) << GetParam().in; }
// These rows run under their index as name, since no name generator is given. Three ".." from two
// levels stop at the root, while "..." and "..a" are ordinary names and stay.
INSTANTIATE_TEST_SUITE_P(Paths, CleanPathTest,
                         ::testing::Values(CleanCase{"/", "/"}, CleanCase{"", "/"}, CleanCase{"/a/", "/a"},
                                           CleanCase{"//a//b", "/a/b"}, CleanCase{"/a/./b/.", "/a/b"},
                                           CleanCase{"/a/../b", "/b"}, CleanCase{"/../..", "/"},
                                           CleanCase{"/a/b/../../..", "/"}, CleanCase{"/.../a", "/.../a"},
                                           CleanCase{"/..a/b..", "/..a/b.."}));

// The last extension counts and its case does not. Dots in directory names are ignored, and an
// unlisted extension such as ".gz" gives the same empty result as having none.
TEST(TypeByExtensionTest, KnownAndUnknown) {
    EXPECT_EQ(TypeByExtension("index.html"), kHtml);
    EXPECT_EQ(TypeByExtension("dir.d/app.MJS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(TypeByExtension("a/font.woff2"), "font/woff2");
    EXPECT_EQ(TypeByExtension("favicon.ico"), "image/vnd.microsoft.icon");
    EXPECT_EQ(TypeByExtension("app.js.map"), "application/json");
    EXPECT_EQ(TypeByExtension("README"), "");
    EXPECT_EQ(TypeByExtension("dir.js/README"), "");
    EXPECT_EQ(TypeByExtension("archive.tar.gz"), "");
}

using httpd::testing::FakeExchange;
using httpd::testing::RunTask;

TEST(StaticAssetsTest, HandlerRunsAsCoroutine) {
    FakeExchange ex;
    ex.req.method = "GET";
    ex.req.path = "/docs/readme.txt";
    // The last 4 of 10 bytes, hence "6789" below.
    ex.req.headers.Add("Range", "bytes=-4");
    // A named object, because the coroutine made by operator() refers to the server while it runs.
    FileServer server(Fixture());
    RunTask(server(ex));
    EXPECT_EQ(ex.res.status, 206);
    EXPECT_EQ(ex.res.body, "6789");

    FakeExchange web;
    web.req.method = "GET";
    // This path gets the same redirect whatever files the build has embedded, so the test does not
    // depend on the web page.
    web.req.path = "/index.html";
    RunTask(StaticAssets(web));
    EXPECT_EQ(web.res.status, 301);
    EXPECT_EQ(web.res.headers.Get("Location"), "./");
}

}  // namespace
}  // namespace vandrel::assets

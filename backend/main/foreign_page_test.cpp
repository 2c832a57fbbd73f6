/*
 * Tests the foreign-page decision by a table of header sets, then origin normalising, the origin
 * list and the middleware. Each table row is added to the same POST request with a fixed Host, so
 * the outcome depends only on the row's headers and public URL. The middleware test turns this
 * round: its headers are always foreign, and method and path vary.
 */
#include "main/foreign_page.hpp"

#include <gtest/gtest.h>

#include "internal/httpd/testing.hpp"
#include "main/cors.hpp"

namespace vandrel::app {
namespace {

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool foreign;
    // The default lets rows that do not concern the public URL leave it out, which selects the
    // comparison with Host.
    std::string publicUrl = "";
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Foreign : public testing::TestWithParam<Case> {};

TEST_P(Foreign, Decides) {
    const Case& c = GetParam();
    httpd::Request req;
    req.method = "POST";
    req.path = "/api/login";
    // The port is not a default one, so it must take part in the match: OriginIsHost passes with
    // 8080 and OriginOtherPort fails with 9090.
    req.headers.Add("Host", "vandrel.test:8080");
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    EXPECT_EQ(FromForeignPage(req, {"https://app.example", "*.bad"}, c.publicUrl), c.foreign);
}

using H = std::vector<std::pair<std::string, std::string>>;

// Some rows set two signals against each other. SameOrigin carries another site's Origin to show
// that Sec-Fetch-Site wins. PublicUrlHostIsNotEnough has an Origin equal to Host, yet is foreign
// because a set public URL replaces the Host comparison. OriginGarbage lacks "://", so it has no
// normal form and counts as foreign. The names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Foreign,
    testing::Values(
        Case{"NoHeaders", {}, false},
        Case{"SameOrigin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}}, false},
        Case{"TypedByTheUser", {{"Sec-Fetch-Site", "none"}}, false},
        Case{"CrossSite", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}, true},
        Case{"CrossSiteNoOrigin", {{"Sec-Fetch-Site", "cross-site"}}, true},
        Case{"SameSite", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://other.vandrel.test:8080"}}, true},
        Case{"CrossSiteAllowed", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://app.example"}}, false},
        Case{"CrossSiteNull", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, true},
        Case{"UnknownValue", {{"Sec-Fetch-Site", "whatever"}}, true},
        Case{"OriginIsHost", {{"Origin", "http://vandrel.test:8080"}}, false},
        Case{"OriginHostCase", {{"Origin", "HTTP://Vandrel.Test:8080"}}, false},
        Case{"OriginOtherPort", {{"Origin", "http://vandrel.test:9090"}}, true},
        Case{"OriginOther", {{"Origin", "https://evil.example"}}, true}, Case{"OriginNull", {{"Origin", "null"}}, true},
        Case{"OriginAllowed", {{"Origin", "https://app.example"}}, false},
        Case{"OriginGarbage", {{"Origin", "vandrel.test:8080"}}, true},
        Case{"PublicUrlMatches", {{"Origin", "https://media.example"}}, false, "https://Media.Example:443/up/"},
        Case{"PublicUrlHostIsNotEnough", {{"Origin", "http://vandrel.test:8080"}}, true, "https://media.example"},
        Case{"PublicUrlSchemeCounts", {{"Origin", "http://media.example"}}, true, "https://media.example"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(OriginOf, Normalises) {
    EXPECT_EQ(OriginOf("https://Media.Example:443/up"), "https://media.example");
    EXPECT_EQ(OriginOf("http://h:80"), "http://h");
    // Port 8080 is not http's default and stays, while the query is cut off.
    EXPECT_EQ(OriginOf("http://h:8080?x"), "http://h:8080");
    // The last three give "" for different reasons: no "://", nothing after it, and a user part.
    EXPECT_EQ(OriginOf("h:8080"), "");
    EXPECT_EQ(OriginOf("http://"), "");
    EXPECT_EQ(OriginOf("http://user@h"), "");
}

TEST(OriginAllowed, NullNeverEvenWithAsterisk) {
    // "null" is refused before the list is searched, so even listing it by name does not help.
    EXPECT_FALSE(OriginAllowed("null", {"*", "null"}));
    EXPECT_FALSE(OriginAllowed("", {"*"}));
    EXPECT_TRUE(OriginAllowed("https://x.example", {"*"}));
    EXPECT_FALSE(OriginAllowed("https://x.example", {"https://y.example"}));
}

// The guard looks only at state-changing methods below /api/.
TEST(RefuseForeignPages, OnlyStateChangingApiRequests) {
    // The inner handler sets 200, so the status shows whether the guard let the request through.
    // The empty list and URL leave no exception that could admit the foreign requests.
    auto handler = refuseForeignPages({}, "")([](httpd::Exchange& ex) -> httpd::Task<void> {
        ex.res.status = 200;
        co_return;
    });
    struct Row {
        const char* method;
        const char* path;
        int want;
    };
    // GET fails the method test, and "/tus/" and "/metrics" fail the path test; each is enough to
    // pass the guard.
    for (const Row& r : {Row{"POST", "/api/login", 403}, Row{"POST", "/api/logout", 403},
                         Row{"POST", "/api/rename", 403}, Row{"DELETE", "/api/file", 403}, Row{"GET", "/api/list", 200},
                         Row{"POST", "/tus/", 200}, Row{"POST", "/metrics", 200}}) {
        httpd::testing::FakeExchange ex;
        ex.req.method = r.method;
        // All three forms of the path are set alike, so the result does not depend on which one
        // the routing path comes from.
        ex.req.path = ex.req.rawPath = ex.req.target = r.path;
        ex.req.headers.Add("Sec-Fetch-Site", "cross-site");
        ex.req.headers.Add("Origin", "https://evil.example");
        httpd::testing::RunTask(handler(ex));
        EXPECT_EQ(ex.res.status, r.want) << r.method << " " << r.path;
    }
}

}  // namespace
}  // namespace vandrel::app

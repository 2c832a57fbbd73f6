/*
 * Drives the handler from Router::Build with fake exchanges and tells by the response who
 * answered. Named handlers write their own name as the body, so one table of requests can cover
 * routes, mounts, the catch-all and refused methods. The second test checks that middleware nests
 * in the order added and also surrounds a 405.
 */
#include "internal/httpd/router.hpp"

#include <gtest/gtest.h>

#include "internal/httpd/testing.hpp"

namespace vandrel::httpd {
namespace {

using testing::FakeExchange;

// The name lives in the lambda, not in the coroutine's frame, so the handler must outlive the task
// it returns.
Handler Named(std::string name) {
    return [name](Exchange& ex) -> Task<void> {
        ex.res.body = name;
        co_return;
    };
}

// Runs the handler for one request and gives the body it wrote, or the status.
std::string Serve(const Handler& h, std::string method, std::string path, std::string rawPath = "") {
    FakeExchange ex;
    ex.req.method = std::move(method);
    ex.req.path = std::move(path);
    // Without a rawPath of its own, a case has the same decoded and sent path.
    ex.req.rawPath = rawPath.empty() ? ex.req.path : rawPath;
    testing::RunTask(h(ex));
    // An empty body is reported as its status, so "405" in the table stands for an answer that no
    // named handler wrote.
    return ex.res.body.empty() ? std::to_string(ex.res.status) : ex.res.body;
}

struct Case {
    std::string method, path, expected;
    std::string rawPath = "";
};

TEST(Router, MatchesTheTableLikeTheServiceDoes) {
    Router r;
    r.Handle("POST", "/api/login", Named("login"));
    r.Handle("GET", "/api/list", Named("list"));
    r.Mount("/tus", Named("tus"));
    r.Handle("*", "/metrics", Named("metrics"));
    r.Handle("GET", "/", Named("root"));
    r.CatchAll(Named("static"));
    r.Handle("GET", "/debug/env", Named("env"));
    const Handler h = r.Build();

    // A known method without a route reaches the catch-all, while "get" and "FOO" are refused
    // before any matching, even on a path that exists. In the last case the decoded path alone
    // would give "list"; the "%2F" in rawPath makes the router compare the sent text instead.
    const std::vector<Case> cases = {
        {"POST", "/api/login", "login"},
        {"GET", "/api/login", "static"},  // wrong method: the catch-all, never 405
        {"GET", "/api/list/", "static"},  // no trailing-slash tolerance
        {"GET", "/api//list", "static"},  // no collapsing
        {"GET", "/API/LIST", "static"},   // no case folding
        {"GET", "/api/./list", "static"},
        {"PUT", "/tus", "tus"},
        {"GET", "/tus/", "tus"},
        {"HEAD", "/tus/abc/def", "tus"},
        {"GET", "/tusx", "static"},
        {"TRACE", "/metrics", "metrics"},
        {"GET", "/", "root"},
        {"POST", "/", "static"},
        {"GET", "", "root"},           // an empty path counts as "/"
        {"GET", "/debug/env", "env"},  // registered after the catch-all, still wins
        {"POST", "/debug/env", "static"},
        {"get", "/api/list", "405"},
        {"FOO", "/", "405"},
        {"GET", "/api/list", "static", "/api%2Flist"},  // an escaped "/" is not a separator
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Serve(h, c.method, c.path, c.rawPath), c.expected) << c.method << " " << c.path;
    }
}

TEST(Router, MiddlewareSeesEveryRequestInOrder) {
    Router r;
    auto tag = [](std::string t) -> Middleware {
        return [t](Handler next) -> Handler {
            return [t, next](Exchange& ex) -> Task<void> {
                // The tag is added before next runs, so the header lines record the order of
                // entry.
                ex.res.headers.Add("X-Order", t);
                co_await next(ex);
            };
        };
    };
    r.Use(tag("a"));
    r.Use(tag("b"));
    r.CatchAll(Named("static"));
    const Handler h = r.Build();
    FakeExchange ex;
    // Lower-case "get" is no known method, so the catch-all is never reached and both tags must
    // come from around the 405.
    ex.req.method = "get";
    ex.req.path = ex.req.rawPath = "/";
    testing::RunTask(h(ex));
    EXPECT_EQ(ex.res.status, 405);
    const auto order = ex.res.headers.Values("X-Order");
    // ASSERT leaves the test here on a wrong count, before the indexing below could read past the
    // end.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "a");
    EXPECT_EQ(order[1], "b");
}

}  // namespace
}  // namespace vandrel::httpd

/*
 * Checks header lookup, query decoding, body error texts and the plain-text and JSON response
 * helpers on bare Request and Response values, without a connection. The query tests are tables
 * that fill in only Request::query, since the parsing reads no other field, and a failed row
 * prints its query.
 */
#include "internal/httpd/exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/httpd/responses.hpp"

namespace vandrel::httpd {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsOrder) {
    Headers h;
    h.Add("Origin", "a");
    h.Add("origin", "b");
    h.Add("Accept", "x");
    EXPECT_EQ(h.Get("ORIGIN"), "a");
    EXPECT_EQ(h.Values("Origin").size(), 2u);
    // A third spelling must replace both "Origin" and "origin", leaving one line with "c".
    h.Set("ORIGIN", "c");
    EXPECT_EQ(h.Values("origin").size(), 1u);
    EXPECT_EQ(h.Get("Origin"), "c");
    EXPECT_EQ(h.Get("Missing"), "");
    EXPECT_FALSE(h.Has("Missing"));
}

TEST(Headers, CanonicalNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x-mediabrowser-token", "X-Mediabrowser-Token"},
        {"CONTENT-TYPE", "Content-Type"},
        {"upload-offset", "Upload-Offset"},
        {"x--y", "X--Y"},
        {"a", "A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalName(in), out) << in;
}

TEST(Request, QueryDecoding) {
    struct Case {
        std::string query, name, value;
        bool valid;
    };
    // Value and validity are checked apart: "x=%zz&path=ok" still yields "ok" while QueryIsValid
    // is false, because a bad pair is skipped. The last row passes a length, since a string made
    // from the literal alone would end at its NUL.
    const std::vector<Case> cases = {
        {"path=a%2Fb&recursive=true", "path", "a/b", true},
        {"path=a+b", "path", "a b", true},
        {"path=first&path=second", "path", "first", true},
        {"other=1", "path", "", true},
        {"", "path", "", true},
        {"path=%zz", "path", "", false},
        {"path=%4", "path", "", false},
        {"path=a;b", "path", "", false},
        {"x=%zz&path=ok", "path", "ok", false},
        {"path", "path", "", true},
        {"path=%00x", "path", std::string("\0x", 2), true},
    };
    for (const auto& c : cases) {
        Request r;
        r.query = c.query;
        EXPECT_EQ(r.QueryParam(c.name), c.value) << c.query;
        EXPECT_EQ(r.QueryIsValid(), c.valid) << c.query;
    }
}

TEST(Request, EveryValueOfAQueryParameter) {
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // An empty value counts as a value, an undecodable one is dropped, and parameter names, unlike
    // header names, must match in case.
    const std::vector<Case> cases = {
        {"id=a&id=b&x=1&id=a", {"a", "b", "a"}},
        {"id=a%2Fb&id=", {"a/b", ""}},
        {"x=%zz&id=ok&id=%zz", {"ok"}},
        {"idx=1&ID=2", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Request r;
        r.query = c.query;
        EXPECT_EQ(r.QueryParams("id"), c.ids) << c.query;
    }
}

TEST(BodyErrors, TextsTheServiceReports) {
    EXPECT_EQ(BodyErrorText(boost::asio::error::connection_reset), "read tcp: connection reset by peer");
    EXPECT_EQ(BodyErrorText(boost::asio::error::timed_out), "read tcp: i/o timeout");
    EXPECT_EQ(BodyErrorText(boost::beast::http::error::partial_message), "unexpected EOF");
}

TEST(ResponseForms, PlainTextErrorKeepsEarlierHeaders) {
    Response res;
    res.headers.Set("Access-Control-Allow-Credentials", "true");
    // This length belongs to a body that Error replaces, so it must be gone afterwards, while the
    // unrelated credentials header stays.
    res.headers.Set("Content-Length", "99");
    res.headers.Set("Content-Type", "application/json");
    Error(res, "forbidden", 403);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "forbidden\n");
    EXPECT_FALSE(res.headers.Has("Content-Length"));
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), "true");
}

TEST(ResponseForms, JsonSetsNoStatusAndNoType) {
    Response res;
    Json(res, R"({"ok":true})");
    // Zero still means unset, so Json leaves the choice of status to its caller; it does add a
    // newline to the body.
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
    EXPECT_FALSE(res.headers.Has("Content-Type"));
}

}  // namespace
}  // namespace vandrel::httpd

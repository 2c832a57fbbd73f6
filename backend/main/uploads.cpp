#include "main/uploads.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "filing/outcomes.hpp"
#include "internal/httpd/blocking.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/json/json_writer.hpp"
#include "tus/engine.hpp"
#include "tus/store.hpp"

namespace vandrel::app {

httpd::Handler tusRoutes(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        if (!app.engine->SpeaksVersion(ex)) co_return;
        // sessionRequired: the engine sees no request without a valid session.
        const auto claims = RequireSession(app, ex);
        if (!claims) co_return;
        const std::string& m = ex.req.method;
        if (m != "POST" && m != "HEAD" && m != "PATCH" && m != "DELETE" && m != "GET") {
            ex.res.status = 405;
            for (const char* allowed : {"POST", "HEAD", "PATCH", "DELETE", "GET"}) ex.res.headers.Add("Allow", allowed);
            co_return;
        }
        co_await app.engine->Serve(ex, claims->Username);
    };
}

namespace {

bool UnderTus(const httpd::Request& req) {
    // The cheap test first, made for every request the service gets: decoding leaves an
    // unescaped "/tus" as it is, so a routing path under /tus is a path that starts so.
    if (!req.path.starts_with("/tus")) return false;
    const std::string path = httpd::RoutingPath(req);
    return path == "/tus" || path.starts_with("/tus/");
}

httpd::Task<void> Discover(const App& app, httpd::Exchange& ex, const httpd::Handler& next) {
    co_await app.engine->Discover(ex.res);
    co_await next(ex);
}

}  // namespace

httpd::Middleware tusHeaders(const App& app) {
    return [&app](httpd::Handler next) -> httpd::Handler {
        // Not a coroutine itself: a request outside /tus, and every one but OPTIONS inside
        // it, is handed on without a frame of its own.
        return [&app, next = std::move(next)](httpd::Exchange& ex) -> httpd::Task<void> {
            if (!UnderTus(ex.req)) return next(ex);
            if (ex.req.method != "OPTIONS") {
                ex.res.headers.Set("Tus-Resumable", tus::kTusVersion);
                return next(ex);
            }
            return Discover(app, ex, next);
        };
    };
}

namespace {

// The outcome of one of the user's own uploads ({"state":"pending"} while it has none);
// NotFound for an ID that is not an upload of theirs, which is answered as if it did not
// exist, as on /tus. Blocking: it reads the upload's files.
Result<filing::Outcome> OwnOutcome(const App& app, const std::string& username, std::string_view id) {
    auto info = app.store->LoadInfo(id);
    if (!info) return info.error();
    if (info->Owner != username) return NotFoundError(std::string(tus::ErrorText(tus::ErrorCode::NotFound)));
    auto outcome = app.outcomes->Read(id);
    if (!outcome && outcome.error().code == Code::NotFound) return filing::Outcome{};
    return outcome;
}

// An ID as the store makes them (hex), with room: anything else cannot name an upload, and
// is refused rather than answered as unknown, so that a client's mistake shows.
bool IsUploadID(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

}  // namespace

httpd::Handler handleUploadOutcome(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = RequireSession(app, ex);
        if (!claims) co_return;
        if (!ex.req.QueryIsValid()) co_return httpd::Error(ex.res, "bad query", 400);
        const std::string id = ex.req.QueryParam("id");
        auto found = co_await httpd::Blocking([&] { return OwnOutcome(app, claims->Username, id); });
        if (!found) {
            if (found.error().code == Code::NotFound) {
                constexpr auto kNotFound = tus::ErrorCode::NotFound;
                co_return httpd::Error(ex.res, tus::ErrorText(kNotFound), tus::ErrorStatus(kNotFound));
            }
            co_return httpd::Error(ex.res, found.error().message, 500);
        }
        httpd::Json(ex.res, filing::EncodeOutcome(*found));
    };
}

httpd::Handler handleUploadOutcomes(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = RequireSession(app, ex);
        if (!claims) co_return;
        if (!ex.req.QueryIsValid()) co_return httpd::Error(ex.res, "bad query", 400);
        std::vector<std::string> ids = ex.req.QueryParams("id");
        if (ids.empty()) co_return httpd::Error(ex.res, "no id", 400);
        if (ids.size() > kMaxOutcomeIDs)
            co_return httpd::Error(ex.res, "too many ids (at most " + std::to_string(kMaxOutcomeIDs) + ")", 400);
        if (!std::ranges::all_of(ids, IsUploadID)) co_return httpd::Error(ex.res, "bad id", 400);
        std::ranges::sort(ids);
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::string body = co_await httpd::Blocking([&] {
            std::string out = "{";
            for (const std::string& id : ids) {
                if (out.size() > 1) out += ',';
                json::AppendString(out, id);
                out += ':';
                auto found = OwnOutcome(app, claims->Username, id);
                if (found) out += filing::EncodeOutcome(*found);
                // Another user's upload is unknown here too; one that cannot be read is
                // told apart, without the system's reason (it names server paths), so
                // that the client asks again as after a 500.
                else if (found.error().code == Code::NotFound) out += R"({"state":"unknown"})";
                else out += R"({"state":"error"})";
            }
            out += '}';
            return out;
        });
        httpd::Json(ex.res, body);
    };
}

}  // namespace vandrel::app

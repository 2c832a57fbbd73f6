#include "main/uploads.hpp"

#include "internal/httpd/blocking.hpp"
#include "internal/httpd/responses.hpp"
#include "tus/engine.hpp"
#include "tus/store.hpp"

namespace vandrel::app {

httpd::Handler tusRoutes(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        // sessionRequired: the engine sees no request without a valid session.
        const auto claims = RequireSession(ex);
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

httpd::Handler handleUploadOutcome(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = RequireSession(ex);
        if (!claims) co_return;
        if (!ex.req.QueryIsValid()) co_return httpd::Error(ex.res, "bad query", 400);
        const std::string id = ex.req.QueryParam("id");
        auto found = co_await httpd::Blocking([&]() -> Result<tus::Outcome> {
            auto info = app.store->LoadInfo(id);
            if (!info) return info.error();
            // Another user's upload is answered as if it did not exist, as on /tus.
            if (info->Owner != claims->Username)
                return Error{std::string(tus::ErrorText(tus::ErrorCode::NotFound)), true};
            auto outcome = app.store->ReadOutcome(id);
            if (!outcome && outcome.error().notFound) return tus::Outcome{};
            return outcome;
        });
        if (!found) {
            if (found.error().notFound) {
                constexpr auto kNotFound = tus::ErrorCode::NotFound;
                co_return httpd::Error(ex.res, tus::ErrorText(kNotFound), tus::ErrorStatus(kNotFound));
            }
            co_return httpd::Error(ex.res, found.error().text, 500);
        }
        httpd::Json(ex.res, tus::EncodeOutcome(*found));
    };
}

}  // namespace vandrel::app

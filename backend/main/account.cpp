#include "main/account.hpp"

#include <memory>

#include "internal/httpd/responses.hpp"
#include "internal/json/json_writer.hpp"
#include "internal/metrics/counter.hpp"
#include "internal/session/session.hpp"
#include "main/json_body.hpp"
#include "main/login_limit.hpp"
#include "main/media_lane.hpp"

namespace vandrel::app {

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

// Failed logins, per client address and per user name.
struct LoginLimits {
    explicit LoginLimits(unsigned limit) : byAddress(limit), byName(limit) {}
    LoginLimiter byAddress;
    LoginLimiter byName;
};

void TooMany(httpd::Response& res, std::chrono::seconds retryAfter) {
    res.headers.Set("Retry-After", std::to_string(retryAfter.count()));
    httpd::Error(res, "too many failed logins", 429);
}

}  // namespace

httpd::Handler handleLogin(const App& app) {
    auto limits = std::make_shared<LoginLimits>(app.settings.loginLimit);
    return [&app, limits](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto body = co_await ReadJsonValue(ex);
        if (!body) co_return httpd::Error(ex.res, "bad json", 400);
        const auto username = TextMember(*body, "username");
        const auto password = TextMember(*body, "password");
        if (!username || !password) co_return httpd::Error(ex.res, "bad json", 400);

        // Each attempt holds a place in both tables until it is known not to have failed.
        const std::string address = AddressKey(ex.req.remoteAddr, ex.req.headers.Get("X-Forwarded-For"));
        const std::string name = NameKey(*username);
        if (const auto wait = limits->byAddress.Acquire(address); wait.count() > 0) co_return TooMany(ex.res, wait);
        if (const auto wait = limits->byName.Acquire(name); wait.count() > 0) {
            limits->byAddress.Release(address);
            co_return TooMany(ex.res, wait);
        }
        auto giveBack = [&] {
            limits->byAddress.Release(address);
            limits->byName.Release(name);
        };

        // A device id of its own, so that this login does not end the user's other sessions.
        const std::string deviceId = jellyfin::NewDeviceId();
        const auto auth =
            co_await MediaServerLane().Run([&] { return app.jf.AuthenticateByName(*username, *password, deviceId); });
        if (!auth) {
            giveBack();
            jellyfin::MediaServerCalls().Inc("authenticate", "unavailable");
            ex.res.headers.Set("Retry-After", "10");
            co_return httpd::Error(ex.res, "media server busy", 503);
        }
        if (!*auth) {
            if (auth->failure() == jellyfin::AuthFailure::Refused)
                co_return httpd::Error(ex.res, "invalid credentials", 401);
            giveBack();
            co_return httpd::Error(ex.res, "media server unavailable", 502);
        }
        giveBack();

        // The session carries the media server's own spelling of the name.
        const auto cookie = session::SetSession((*auth)->User.Name, (*auth)->AccessToken);
        if (!cookie) co_return httpd::Error(ex.res, "session error", 500);
        ex.res.headers.Add("Set-Cookie", *cookie);
        httpd::Json(ex.res, kOk);
    };
}

httpd::Handler handleLogout(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        // The token inside the cookie stays valid until it expires; what logout can end
        // is the media-server token it carries. Its outcome does not change the answer.
        if (const auto claims = CurrentUser(ex.req); claims && !claims->JFToken.empty()) {
            const std::string token = claims->JFToken;
            const auto ran = co_await MediaServerLane().Run([&] {
                app.jf.Logout(token);
                return true;
            });
            if (!ran) jellyfin::MediaServerCalls().Inc("logout", "failed");
        }
        ex.res.headers.Add("Set-Cookie", session::ClearSession());
        httpd::Json(ex.res, kOk);
    };
}

httpd::Handler handleWhoami(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = RequireSession(ex);
        if (!claims) co_return;
        const auto dir = app.users.Resolve(claims->Username);
        if (!dir) co_return httpd::Error(ex.res, "no mapping", 403);
        json::Writer w;
        w.BeginObject().Key("root").String(*dir).Key("username").String(claims->Username).EndObject();
        httpd::Json(ex.res, w.str());
    };
}

}  // namespace vandrel::app

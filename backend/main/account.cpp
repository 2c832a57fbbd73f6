#include "main/account.hpp"

#include <memory>

#include <fmt/format.h>

#include "internal/auth/auth.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/json/json_writer.hpp"
#include "internal/session/device.hpp"
#include "internal/session/session.hpp"
#include "main/json_body.hpp"
#include "main/login_limit.hpp"
#include "main/media_lane.hpp"

namespace vandrel::app {

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

// The answers a login can get from what Jellyfin said; the page shows them as they are.
constexpr std::string_view kWrongCredentials = "Wrong user name or password";
constexpr std::string_view kAccountRefused =
    "Jellyfin refused this account: it is disabled, locked after failed logins, or not allowed at this "
    "time. Ask the server's administrator.";

// Failed logins, per client address and per user name (and browser that knows the name).
struct LoginLimits {
    explicit LoginLimits(unsigned limit) : byAddress(limit), byName(LoginDelays::Options{.off = limit == 0}) {}
    LoginLimiter byAddress;
    LoginDelays byName;
};

void TooMany(httpd::Response& res, std::chrono::seconds retryAfter, std::string_view message) {
    res.headers.Set("Retry-After", std::to_string(retryAfter.count()));
    httpd::Error(res, message, 429);
}

// The browser's device: the one its cookie names, or a new one.
session::Device BrowserDevice(const session::Sessions& sessions, const httpd::Request& req) {
    if (const auto value = auth::NamedCookie(req.headers.Values("Cookie"), session::kDeviceCookieName)) {
        if (auto d = sessions.ParseDevice(*value); d && jellyfin::IsDeviceId(d->ID)) return std::move(*d);
    }
    return session::Device{jellyfin::NewDeviceId(), {}};
}

}  // namespace

httpd::Handler handleLogin(const App& app) {
    auto limits = std::make_shared<LoginLimits>(app.settings.loginLimit);
    return [&app, limits](httpd::Exchange& ex) -> httpd::Task<void> {
        // Anyone may send a login: its body gets no more time than a header does.
        ex.LimitBodyTime(app.settings.headerTimeout);
        const auto body = co_await ReadJsonValue(ex);
        if (!body) co_return httpd::Error(ex.res, "bad json", 400);
        const auto username = TextMember(*body, "username");
        const auto password = TextMember(*body, "password");
        if (!username || !password) co_return httpd::Error(ex.res, "bad json", 400);

        const std::string_view forwardedFor = ex.req.headers.Get("X-Forwarded-For");
        const std::string client = ClientAddress(ex.req.remoteAddr, forwardedFor);
        const std::string address = AddressKey(ex.req.remoteAddr, forwardedFor);
        const std::string name = NameKey(*username);
        session::Device device = BrowserDevice(app.sessions, ex.req);
        // A browser that logged in as this name before has an allowance of its own, which
        // a stranger's guesses at the name do not use up.
        const std::string nameKey = device.Knows(name) ? name + '\n' + device.ID : name;

        // Each attempt holds a place in both tables until its verdict is known.
        if (const auto wait = limits->byAddress.Acquire(address); wait.count() > 0)
            co_return TooMany(ex.res, wait, "too many failed logins");
        if (const auto wait = limits->byName.Acquire(nameKey); wait.count() > 0) {
            limits->byAddress.Release(address);
            co_return TooMany(ex.res, wait, "too many failed logins for this user name: wait, then try again");
        }
        auto noVerdict = [&] {
            limits->byAddress.Release(address);
            limits->byName.Release(nameKey);
        };
        auto failed = [&] {
            limits->byAddress.Failed(address);
            limits->byName.Failed(nameKey);
        };

        const auto auth = co_await MediaServerLane().Run(
            [&] { return app.jf.AuthenticateByName(*username, *password, device.ID, client); });
        if (!auth) {
            noVerdict();
            jellyfin::CountLoginNotMade();
            ex.res.headers.Set("Retry-After", "10");
            co_return httpd::Error(ex.res, "media server busy", 503);
        }
        if (!*auth) {
            switch (auth->failure()) {
                case jellyfin::AuthFailure::Refused: failed(); co_return httpd::Error(ex.res, kWrongCredentials, 401);
                case jellyfin::AuthFailure::AccountRefused:
                    failed();
                    co_return httpd::Error(ex.res, kAccountRefused, 403);
                case jellyfin::AuthFailure::Misconfigured:
                    // Every login fails the same way until the operator changes the URL.
                    OperatorWarning(app, auth->error().message);
                    break;
                case jellyfin::AuthFailure::Unavailable:
                    OperatorWarning(app,
                                    fmt::format("Jellyfin at {} did not answer a login: {}; check that it runs and "
                                                "that JELLYFIN_URL is right",
                                                app.jf.BaseURL, auth->error().message));
                    break;
            }
            noVerdict();
            co_return httpd::Error(ex.res, "media server unavailable", 502);
        }
        limits->byAddress.Release(address);
        limits->byName.Succeeded(nameKey);

        // The session carries the media server's own spelling of the name.
        const auto cookie = app.sessions.SetSession((*auth)->User.Name, (*auth)->AccessToken);
        if (!cookie) co_return httpd::Error(ex.res, "session error", 500);
        ex.res.headers.Add("Set-Cookie", *cookie);
        device.Remember(name);
        if (const auto deviceCookie = app.sessions.DeviceCookie(device))
            ex.res.headers.Add("Set-Cookie", *deviceCookie);
        httpd::Json(ex.res, kOk);
    };
}

httpd::Handler handleLogout(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        // The token inside the cookie stays valid until it expires; what logout can end
        // is the media-server token it carries. Its outcome does not change the answer.
        if (const auto claims = CurrentUser(app, ex.req); claims && !claims->JFToken.empty()) {
            const std::string token = claims->JFToken;
            const std::string client = ClientOf(ex.req);
            const auto ran = co_await MediaServerLane().Run([&] {
                app.jf.Logout(token, client);
                return true;
            });
            if (!ran) jellyfin::CountLogoutNotMade();
        }
        ex.res.headers.Add("Set-Cookie", app.sessions.ClearSession());
        httpd::Json(ex.res, kOk);
    };
}

httpd::Handler handleWhoami(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = RequireSession(app, ex);
        if (!claims) co_return;
        const auto dir = app.users.Resolve(claims->Username);
        if (!dir) co_return httpd::Error(ex.res, "no mapping", 403);
        json::Writer w;
        w.BeginObject().Key("root").String(*dir).Key("username").String(claims->Username).EndObject();
        httpd::Json(ex.res, w.str());
    };
}

}  // namespace vandrel::app

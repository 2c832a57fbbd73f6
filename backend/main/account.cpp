#include "main/account.hpp"

#include "internal/httpd/blocking.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/json/json_writer.hpp"
#include "internal/session/session.hpp"
#include "main/json_body.hpp"

namespace vandrel::app {

namespace {
constexpr std::string_view kOk = R"({"ok":true})";
}

httpd::Handler handleLogin(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto body = co_await ReadJsonValue(ex);
        if (!body) co_return httpd::Error(ex.res, "bad json", 400);
        const auto username = TextMember(*body, "username");
        const auto password = TextMember(*body, "password");
        if (!username || !password) co_return httpd::Error(ex.res, "bad json", 400);

        const auto auth = co_await httpd::Blocking([&] { return app.jf.AuthenticateByName(*username, *password); });
        if (!auth) co_return httpd::Error(ex.res, "invalid credentials", 401);

        // The session carries the media server's own spelling of the name.
        const auto cookie = session::SetSession(auth->User.Name, auth->AccessToken);
        if (!cookie) co_return httpd::Error(ex.res, "session error", 500);
        ex.res.headers.Add("Set-Cookie", *cookie);
        httpd::Json(ex.res, kOk);
    };
}

httpd::Handler handleLogout(const App&) {
    return [](httpd::Exchange& ex) -> httpd::Task<void> {
        ex.res.headers.Add("Set-Cookie", session::ClearSession());
        httpd::Json(ex.res, kOk);
        co_return;
    };
}

httpd::Handler handleWhoami(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = CurrentUser(ex.req);
        if (!claims) co_return httpd::Error(ex.res, "unauthorized", 401);
        const auto dir = app.users.Resolve(claims->Username);
        if (!dir) co_return httpd::Error(ex.res, "no mapping", 403);
        json::Writer w;
        w.BeginObject().Key("root").String(*dir).Key("username").String(claims->Username).EndObject();
        httpd::Json(ex.res, w.str());
    };
}

}  // namespace vandrel::app

/*
 * Turns a request into a signed-in user with a confined root, and reports changed files to the
 * media server under its own paths. RequireUser builds on RequireSession, which builds on
 * CurrentUser. When either of the first two gives nothing, the response is already filled in, so
 * the caller should return without answering again.
 */
#include "main/app.hpp"

#include "internal/auth/auth.hpp"
#include "internal/debuglog/debuglog.hpp"
#include "internal/httpd/responses.hpp"
#include "main/login_limit.hpp"

namespace vandrel::app {

void OperatorWarning(const App& app, std::string_view line) {
    app.log.Report(debuglog::Priority::Warning, "jellyfin", line);
}

std::string ClientOf(const httpd::Request& req) {
    return ClientAddress(req.remoteAddr, req.headers.Get("X-Forwarded-For"));
}

Result<session::Claims> CurrentUser(const App& app, const httpd::Request& req) {
    return auth::CurrentUser(app.sessions, req.headers.Values("Cookie"));
}

Result<std::string> UserRoot(const App& app, const session::Claims& claims) {
    return usermap::UserRoot(app.users, app.settings.mediaRoot, claims.Username);
}

std::optional<session::Claims> RequireSession(const App& app, httpd::Exchange& ex) {
    auto claims = CurrentUser(app, ex.req);
    if (!claims) {
        // Nobody is owed a read of the body: a client without a session could otherwise
        // hold the connection by sending it slowly.
        if (ex.req.chunked || ex.req.contentLength.value_or(0) > 0) ex.SkipBody();
        httpd::Error(ex.res, "unauthorized", 401);
        return std::nullopt;
    }
    return std::move(claims.value());
}

std::optional<User> RequireUser(const App& app, httpd::Exchange& ex) {
    auto claims = RequireSession(app, ex);
    if (!claims) return std::nullopt;
    auto root = UserRoot(app, *claims);
    if (!root) {
        // An unmapped name, an invalid directory and a path outside the root all get this same
        // answer; the reason in root is dropped.
        httpd::Error(ex.res, "forbidden", 403);
        return std::nullopt;
    }
    return User{std::move(*claims), std::move(root.value())};
}

fs::DirMode FolderMode(const App& app) {
    if (app.settings.dirMode) return fs::DirMode{*app.settings.dirMode, true};
    return fs::DirMode{};
}

// Swaps the local root for the media server's: with roots "/srv/media" and "/data",
// "/srv/media/alice/a.jpg" is sent as "/data/alice/a.jpg".
Result<void> RefreshLibrary(const App& app, const std::string& token, const std::vector<Change>& changes,
                            std::string_view clientAddress) {
    std::vector<jellyfin::MediaUpdate> updates;
    for (const auto& c : changes) {
        std::string_view below = c.absPath;
        if (below.starts_with(app.absMediaRoot)) below.remove_prefix(app.absMediaRoot.size());
        std::string path = app.jellyfinMediaRoot;
        // This and the next line leave exactly one slash at the seam, whichever root ends in one;
        // a change to the root itself adds none.
        if (!below.empty() && !below.starts_with('/')) path += '/';
        if (path.ends_with('/') && below.starts_with('/')) path.pop_back();
        path += below;
        updates.push_back({std::move(path), c.type});
    }
    return app.jf.RefreshLibrary(token, updates, clientAddress);
}

}  // namespace vandrel::app

#pragma once
// What the handlers and the completion processor share. Everything here is fixed before
// the first request and only read afterwards.

#include <optional>
#include <string>
#include <vector>

#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/confined.hpp"
#include "internal/httpd/exchange.hpp"
#include "internal/jellyfin/jellyfin.hpp"
#include "internal/result/result.hpp"
#include "internal/session/session.hpp"
#include "internal/usermap/usermap.hpp"
#include "main/settings.hpp"

namespace vandrel::tus {
class Engine;
class Store;
}  // namespace vandrel::tus

namespace vandrel::filing {
class Outcomes;
class Rescans;
}  // namespace vandrel::filing

namespace vandrel::app {

struct App {
    Settings settings;
    debuglog::Log log;  // with the settings' debug, dry-run and journal flags
    usermap::UserMap users;
    jellyfin::Jellyfin jf;
    session::Sessions sessions;  // the cookies, under the settings' key and Secure flag
    tus::Engine* engine = nullptr;
    const tus::Store* store = nullptr;           // the uploads' info files
    const filing::Outcomes* outcomes = nullptr;  // what became of each upload, as the filer keeps it
    filing::Rescans* rescans = nullptr;          // where changes are sent to the media server; none in tests

    // The absolute media root, and the same root as the media server sees it.
    std::string absMediaRoot;
    std::string jellyfinMediaRoot;
};

// A warning for the operator about the media server's configuration, written whether or
// not the debug log is on, at most ten a minute (logins repeat the same one).
void OperatorWarning(const App& app, std::string_view line);

// The address of the client a request comes from, as the media server should hear of it
// (ClientAddress in login_limit.hpp).
std::string ClientOf(const httpd::Request& req);

// The session of a request, from its Cookie headers.
Result<session::Claims> CurrentUser(const App& app, const httpd::Request& req);

// The user's confined root directory.
Result<std::string> UserRoot(const App& app, const session::Claims& claims);

// The session of the request; without a valid one the request is answered 401
// "unauthorized", its body is not read (the connection closes after the answer), and
// nothing is given.
std::optional<session::Claims> RequireSession(const App& app, httpd::Exchange& ex);

// A signed-in user and their confined root.
struct User {
    session::Claims claims;
    std::string root;
};

// RequireSession, then the user root; a user without a usable root is answered 403
// "forbidden" and nothing is given.
std::optional<User> RequireUser(const App& app, httpd::Exchange& ex);

// The mode of the folders the service makes (VANDREL_DIR_MODE).
fs::DirMode FolderMode(const App& app);

// Tells the media server which paths changed ("Created" / "Deleted"), with the user's
// token, naming each path as the media server sees it. Blocks up to the client's limit.
struct Change {
    std::string absPath;
    std::string type;
};
// clientAddress, when given, is the client the changes were made for (X-Forwarded-For).
Result<void> RefreshLibrary(const App& app, const std::string& token, const std::vector<Change>& changes,
                            std::string_view clientAddress = {});

}  // namespace vandrel::app

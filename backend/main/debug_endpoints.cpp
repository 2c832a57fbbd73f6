/*
 * Builds two request handlers that answer 403 unless the log is in debug mode: one reports three
 * configured paths as JSON, the other tries to write a small file in the caller's user root and
 * names its path. Both keep a reference to the App, which must outlive them, and ask for the mode
 * on every request.
 */
#include "main/debug_endpoints.hpp"

#include <ctime>

#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/confined.hpp"
#include "internal/httpd/blocking.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/json/json_writer.hpp"

namespace vandrel::app {

httpd::Handler handleDebugEnv(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        if (!app.log.Debug()) co_return httpd::Error(ex.res, "disabled", 403);
        const Settings& s = app.settings;
        json::Writer w;
        w.BeginObject()
            .Key("mediaRoot")
            .String(s.mediaRoot)
            .Key("tusDir")
            .String(s.tusDir)
            .Key("userMapFile")
            .String(s.userMapFile)
            .EndObject();
        httpd::Json(ex.res, w.str());
    };
}

httpd::Handler handleDebugWriteTest(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        if (!app.log.Debug()) co_return httpd::Error(ex.res, "disabled", 403);
        const auto user = RequireUser(app, ex);
        if (!user) co_return;
        const std::string& root = user->root;
        // The name carries the time in whole seconds, so two requests from one user within the
        // same second name the same file.
        const std::string name = "TEST." + std::to_string(std::time(nullptr)) + ".txt";
        const std::string test = root + "/" + name;
        // A dry run logs the path and leaves the disk alone, yet still reaches the JSON answer
        // that names it.
        if (app.log.DryRun()) {
            app.log.Logf("[DRY] write {}", test);
        } else {
            // The answer is the same whether or not the write worked.
            co_await httpd::Blocking([&] {
                // Never through a link put in the file's place, nor into a user root that leads out.
                if (auto userRoot = fs::OpenUserRoot(app.absMediaRoot, root))
                    (void)fs::WriteFileAt(*userRoot, name, "ok\n", 0644);
            });
        }
        json::Writer w;
        w.BeginObject().Key("wrote").String(test).EndObject();
        httpd::Json(ex.res, w.str());
    };
}

}  // namespace vandrel::app

/*
 * Fills the router that main then builds into one handler: three middlewares first, then the API,
 * upload, metrics, asset and debug routes. Handlers are made from the app given here, so main sets
 * its engine, store, outcomes and rescans before calling this.
 */
#include "main/routes.hpp"

#include "internal/assets/static_assets.hpp"
#include "internal/metrics/handler.hpp"
#include "main/account.hpp"
#include "main/cors.hpp"
#include "main/debug_endpoints.hpp"
#include "main/foreign_page.hpp"
#include "main/library.hpp"
#include "main/uploads.hpp"

namespace vandrel::app {

void RegisterRoutes(httpd::Router& r, const App& app) {
    r.Use(tusHeaders(app));
    r.Use(corsForTus(app.settings.corsOrigins));
    // Takes the same origin list as corsForTus, so an origin added to the setting reaches both;
    // the two should not be given different lists.
    r.Use(refuseForeignPages(app.settings.corsOrigins, app.settings.publicUrl));
    r.Handle("POST", "/api/login", handleLogin(app));
    r.Handle("POST", "/api/logout", handleLogout(app));
    r.Handle("GET", "/api/whoami", handleWhoami(app));
    r.Handle("GET", "/api/list", handleList(app));
    r.Handle("POST", "/api/rename", handleRename(app));
    r.Handle("DELETE", "/api/file", handleDeleteFile(app));
    r.Handle("GET", "/api/upload", handleUploadOutcome(app));
    r.Handle("GET", "/api/uploads", handleUploadOutcomes(app));
    r.Mount("/tus", tusRoutes(app));
    r.Handle("*", "/metrics", metrics::ServeMetrics);
    r.Handle("GET", "/", assets::StaticAssets);
    r.CatchAll(assets::StaticAssets);
    r.Handle("GET", "/debug/env", handleDebugEnv(app));
    r.Handle("GET", "/debug/write-test", handleDebugWriteTest(app));
}

}  // namespace vandrel::app

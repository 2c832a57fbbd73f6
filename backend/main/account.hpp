/*
 * Each factory takes the shared App by reference and returns a router handler.
 */
#pragma once

#include "internal/httpd/router.hpp"
#include "main/app.hpp"

namespace vandrel::app {

httpd::Handler handleLogin(const App& app);
httpd::Handler handleLogout(const App& app);
httpd::Handler handleWhoami(const App& app);

}  // namespace vandrel::app

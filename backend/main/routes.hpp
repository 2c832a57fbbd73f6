#pragma once

#include "internal/httpd/router.hpp"
#include "main/app.hpp"

namespace vandrel::app {

// Installs corsForTus and registers the route table, in its order.
void RegisterRoutes(httpd::Router& router, const App& app);

}  // namespace vandrel::app

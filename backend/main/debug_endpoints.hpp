/*
 * Each factory returns a handler bound to the shared App.
 */
#pragma once

#include "internal/httpd/router.hpp"
#include "main/app.hpp"

namespace vandrel::app {

httpd::Handler handleDebugEnv(const App& app);
httpd::Handler handleDebugWriteTest(const App& app);

}  // namespace vandrel::app

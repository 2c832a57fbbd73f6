/*
 * Declares the handler factories for listing, renaming and deleting files; each handler keeps a
 * reference to app, which must outlive it.
 */
#pragma once

#include "internal/httpd/router.hpp"
#include "main/app.hpp"

namespace vandrel::app {

httpd::Handler handleList(const App& app);
httpd::Handler handleRename(const App& app);
httpd::Handler handleDeleteFile(const App& app);

}  // namespace vandrel::app

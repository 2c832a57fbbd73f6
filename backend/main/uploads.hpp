#pragma once
// The /tus sub-router and the outcome of one upload, for its owner.

#include "internal/httpd/router.hpp"
#include "main/app.hpp"

namespace vandrel::app {

// sessionRequired, then the upload engine by method.
httpd::Handler tusRoutes(const App& app);

// GET /api/upload?id=<id>: the outcome record of one of the session's own uploads
// ({"state":"pending"} while there is none); 404 for any other ID.
httpd::Handler handleUploadOutcome(const App& app);

}  // namespace vandrel::app

#pragma once
// The /tus sub-router and the outcomes of uploads, for their owner.

#include <cstddef>

#include "internal/httpd/router.hpp"
#include "main/app.hpp"

namespace vandrel::app {

// The protocol version first (412 for another one, before the session is looked at),
// then sessionRequired, then the upload engine by method.
httpd::Handler tusRoutes(const App& app);

// The tus headers of every answer under /tus (the mount itself and below it), whoever
// gives the answer: Tus-Resumable on all but OPTIONS, and on OPTIONS the engine's
// discovery headers. It goes before corsForTus, which ends OPTIONS.
httpd::Middleware tusHeaders(const App& app);

// GET /api/upload?id=<id>: the outcome record of one of the session's own uploads
// ({"state":"pending"} while there is none); 404 for any other ID.
httpd::Handler handleUploadOutcome(const App& app);

// GET /api/uploads?id=<id>&id=<id>…: the outcomes of many of the session's own uploads in
// one answer, an object from each ID given to its outcome as above, or {"state":"unknown"}
// where the single form says 404 (another user's upload is unknown too), or
// {"state":"error"} where it says 500. At most kMaxOutcomeIDs IDs, each as the store
// makes them (else 400), so that the work and the answer stay bounded.
inline constexpr std::size_t kMaxOutcomeIDs = 100;
httpd::Handler handleUploadOutcomes(const App& app);

}  // namespace vandrel::app

#pragma once
// The /tus sub-router and the completion processor: where uploads, users, naming and
// the media server meet.

#include <optional>
#include <string_view>
#include <thread>

#include "internal/httpd/router.hpp"
#include "main/app.hpp"
#include "main/folder_flusher.hpp"
#include "tus/completion_queue.hpp"
#include "tus/engine.hpp"
#include "tus/outcome.hpp"

namespace vandrel::app {

// sessionRequired, then the upload engine by method.
httpd::Handler tusRoutes(const App& app);

// The engine's creation check. Every creation needs a user with a usable folder (403
// "no mapping"); a creation that is not partial must also carry metadata the processor
// can file (400 with the processor's own message: "missing desc", "bad date", "invalid
// final name", "path escape prevented: ..."). Partial uploads carry no metadata.
std::optional<tus::Refusal> CheckCreation(const App& app, const tus::UploadInfo& upload);

// GET /api/upload?id=<id>: the outcome record of one of the session's own uploads
// ({"state":"pending"} while there is none); 404 for any other ID.
httpd::Handler handleUploadOutcome(const App& app);

// The session of the request that completed an upload.
Result<session::Claims> claimsFromHook(const tus::UploadEvent& event);

// What became of one completed upload: what its owner is told, and the label it is
// counted under in vandrel_filings_total (filed, no_session, missing_desc, bad_name,
// no_mapping, path_escape, move_failed).
struct Filing {
    tus::Outcome outcome;
    std::string_view kind;
};

// Files one completed upload into its user's directory, and records and counts the outcome.
// A filed upload's folder flush and then its record and count are left to flusher when
// one is given, and done on the calling thread otherwise; everything else, the media
// server's call included, is done before this returns.
Filing ProcessUpload(const App& app, const tus::UploadEvent& event, FolderFlusher* flusher = nullptr);

// The one background task: takes events one at a time, for the life of the process, and
// finishes their filings through a FolderFlusher of its own.
std::thread completionProcessor(tus::CompletionQueue& queue, const App& app);

}  // namespace vandrel::app

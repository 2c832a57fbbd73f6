#pragma once
// The /tus sub-router and the completion processor: where uploads, users, naming and
// the media server meet.

#include <thread>

#include "internal/httpd/router.hpp"
#include "main/app.hpp"
#include "tus/completion_queue.hpp"

namespace vandrel::app {

// sessionRequired, then the upload engine by method.
httpd::Handler tusRoutes(const App& app);

// The session of the request that completed an upload.
Result<session::Claims> claimsFromHook(const tus::UploadEvent& event);

// Files one completed upload into its user's directory.
void ProcessUpload(const App& app, const tus::UploadEvent& event);

// The one background task: takes events one at a time, for the life of the process.
std::thread completionProcessor(tus::CompletionQueue& queue, const App& app);

}  // namespace vandrel::app

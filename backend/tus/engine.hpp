#pragma once
// The tus 1.0.0 upload engine: creation (with upload and deferred length),
// concatenation, termination, HEAD, PATCH and download, over the store and its lock
// table. It knows users only as the owner string its caller passes.

#include <functional>
#include <optional>
#include <string>

#include "internal/httpd/exchange.hpp"
#include "tus/completion_queue.hpp"
#include "tus/locker.hpp"
#include "tus/store.hpp"

namespace vandrel::tus {

// The answer to a creation that the engine's user refuses.
struct Refusal {
    int status = 400;
    std::string message;
};

// Asked with each upload as it is about to be created (its metadata, owner and flags
// set, no ID yet), after the engine's own checks of the request. A refusal becomes the
// answer and nothing is stored. It runs on an I/O thread: it must not block.
using CreationCheck = std::function<std::optional<Refusal>(const UploadInfo& upload)>;

struct EngineConfig {
    std::string basePath = "/tus/";
    // When set (scheme, host, optional prefix), absolute upload URLs are built on it
    // instead of on the connection and its Host header.
    std::string publicUrl;
    CreationCheck creationCheck;
};

class Engine {
public:
    Engine(const Store& store, Locker& locker, CompletionQueue& queue, EngineConfig config);

    // One request of method POST, HEAD, PATCH, GET or DELETE, made by owner.
    httpd::Task<void> Serve(httpd::Exchange& ex, const std::string& owner);

private:
    httpd::Task<void> Post(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Head(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Patch(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Get(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Delete(httpd::Exchange& ex, const std::string& owner);

    struct Failure;
    struct Loaded;
    // Takes the ID from the path, locks it and loads the upload; with filedToo, an upload
    // that has been filed into the library is found too, complete and without its data.
    httpd::Task<Loaded> LockAndLoad(httpd::Exchange& ex, const std::string& owner, bool filedToo = false);
    httpd::Task<Result<UploadInfo>> LoadOwned(std::string_view id, const std::string& owner, bool filedToo = false);
    // Copies the body into the data file and runs the completion check.
    httpd::Task<void> WriteChunk(httpd::Exchange& ex, UploadInfo& info);
    httpd::Task<Result<void>> Complete(httpd::Exchange& ex, const UploadInfo& info);

    std::string UploadUrl(const httpd::Request& req, std::string_view id) const;
    void Answer(httpd::Exchange& ex, int status) const;
    void Fail(httpd::Exchange& ex, int status, std::string_view message) const;

    const Store& store_;
    Locker& locker_;
    CompletionQueue& queue_;
    EngineConfig config_;
};

}  // namespace vandrel::tus

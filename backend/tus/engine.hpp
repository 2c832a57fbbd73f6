#pragma once
// The tus 1.0.0 upload engine: creation (with upload and deferred length),
// concatenation, termination, HEAD, PATCH and download, over the store and its lock
// table. It knows users only as the owner string its caller passes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/httpd/exchange.hpp"
#include "tus/completion_queue.hpp"
#include "tus/errors.hpp"
#include "tus/events.hpp"
#include "tus/locker.hpp"
#include "tus/reservations.hpp"
#include "tus/rules.hpp"
#include "tus/store.hpp"
#include "tus/upload_states.hpp"

namespace vandrel::tus {

// The one protocol version spoken: what every answer's Tus-Resumable and OPTIONS'
// Tus-Version name.
inline constexpr std::string_view kTusVersion = "1.0.0";

// Asked with each upload as it is about to be created (its metadata, owner and flags
// set, no ID yet), after the engine's own checks of the request. A refusal becomes the
// answer and nothing is stored. It runs on a blocking-lane thread, beside the creation:
// it may look at the disk, but should be quick.
using CreationCheck = std::function<std::optional<Refusal>(const UploadInfo& upload)>;

struct EngineConfig {
    std::string basePath = "/tus/";
    // When set (scheme, host, optional prefix), absolute upload URLs are built on it
    // instead of on the connection and its Host header.
    std::string publicUrl;
    // The store's reserve and each user's share of it.
    ReservationLimits space;
    CreationCheck creationCheck;
    // What the completion event keeps of the request that completed an upload, for the
    // processor to check again (the session cookie's value); unset, nothing.
    std::function<std::string(const httpd::Request& req)> sessionOf;
    // The client the request was made for, as the media server should hear of it; unset, nothing.
    std::function<std::string(const httpd::Request& req)> clientOf;
    // How long a request waits for an upload another request holds before it answers
    // 423; a holder that is waiting for body bytes that do not come is asked to let go.
    std::chrono::milliseconds lockWait{std::chrono::seconds{3}};
    // Where the engine reports what it cannot answer with (a part's data not removed);
    // unset, such lines are dropped. Called on a blocking thread.
    std::function<void(std::string_view line)> log;
    // How the event lines on standard output are written (events.hpp).
    EventForm events = EventForm::Stamped;
    // How long the sweeper keeps an upload nobody touches (zero: for ever). When set, the
    // engine offers the expiration extension and says in Upload-Expires when it goes.
    std::chrono::seconds expiry{0};
    // An upload whose data file the completion processor has taken out of the store (filed
    // it into the library), by its ID: complete, Offset its Size, or NotFound (it was given
    // up on, or is no such upload). HEAD, GET and DELETE find it too, so that a client
    // whose answer to the last PATCH was lost learns that it is complete. Unset: no upload
    // is found so. Called on a blocking thread.
    std::function<Result<UploadInfo>(std::string_view id)> loadHandedOver;
    // Asked by a DELETE of a complete upload whose data is still in the store, before
    // anything is removed: whether the completion processor recorded the upload as
    // cancelled beside its info file (it does so for one it has not dealt with yet). True:
    // the data file alone goes, and the info file stays with the record for its owner to
    // read; false or unset: the upload goes whole. Called on a blocking thread.
    std::function<Result<bool>(const UploadInfo& upload)> recordCancel;
};

class Engine {
public:
    Engine(const Store& store, Locker& locker, CompletionQueue& queue, EngineConfig config);

    // Whether the request may be served: its Tus-Resumable is absent (curl, scripts) or
    // names kTusVersion. Otherwise it is answered 412 with Tus-Version, and nothing is done.
    bool SpeaksVersion(httpd::Exchange& ex) const;

    // One request of method POST, HEAD, PATCH, GET or DELETE, made by owner. A POST whose
    // X-HTTP-Method-Override names PATCH, DELETE or HEAD is served as that method, with
    // the same checks and answers (framed as the POST it is); any other value is refused.
    httpd::Task<void> Serve(httpd::Exchange& ex, const std::string& owner);

    // What an OPTIONS answer tells a client of the protocol: Tus-Version, Tus-Extension
    // (expiration only with an expiry) and, when the store's free space can be told,
    // Tus-Max-Size, the largest upload a creation now accepts (free space less the
    // reserve and what unfinished uploads were promised). Asks the disk on the blocking lane.
    httpd::Task<void> Discover(httpd::Response& res);

    // The states HEAD answers from; whatever else removes uploads from the store under
    // their locks (the sweeper) forgets them there too.
    UploadStates& States() { return states_; }

    // What the store has promised to unfinished uploads; whatever else removes uploads
    // (the sweeper) releases them there too, and start-up fills it from the store.
    Reservations& Reserved() { return reservations_; }

private:
    httpd::Task<void> Post(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Head(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Patch(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Get(httpd::Exchange& ex, const std::string& owner);
    httpd::Task<void> Delete(httpd::Exchange& ex, const std::string& owner);

    struct Loaded;
    // What a request does with the upload's state in states_: a request that may change
    // the upload otherwise than by appending forgets it as it takes the lock; HEAD and
    // PATCH recall it, or remember what they loaded; a download leaves it as it is.
    enum class State { Forget, Recall, Keep };
    // Takes the ID from the path, locks it (waiting up to wait, lockWait unless given,
    // with the holder asked to let go unless askRelease is false) and loads the upload.
    // With doneToo, an upload whose data has gone on (filed into the library, or taken by
    // a final upload as one of its parts) is found too, complete and without its data.
    httpd::Task<Loaded> LockAndLoad(httpd::Exchange& ex, const std::string& owner, bool doneToo = false,
                                    State state = State::Forget, bool askRelease = true,
                                    std::optional<std::chrono::milliseconds> wait = std::nullopt);
    httpd::Task<Result<UploadInfo>> LoadOwned(std::string_view id, const std::string& owner, bool doneToo = false);
    // The data file opened for appending: on the I/O thread when that cannot wait on the
    // disk, else on the blocking lane.
    httpd::Task<Result<int>> OpenForAppend(const UploadInfo& info);
    // Copies the body into the data file and runs the completion check; lock is the
    // upload's, handed on to the completion processor when the body completes it. While
    // the bytes come, the upload's state in states_ follows them as they reach the file
    // (HEAD answers from it), and the request can be asked to let go of the upload while
    // it waits for bytes that do not come: it keeps what it has, flushed, and answers
    // "interrupted".
    httpd::Task<void> WriteChunk(httpd::Exchange& ex, UploadInfo& info, LockGuard& lock);
    // Makes a completed upload durable (Store::Finish; flushed says its data file is on
    // disk already), removes the data of the parts it was made of, and hands it to the
    // completion processor with its lock, which the processor keeps until the upload is
    // filed; a partial upload waits for its final instead.
    httpd::Task<Result<void>> Complete(httpd::Exchange& ex, const UploadInfo& info, LockGuard& lock,
                                       std::span<const UploadInfo> spentParts = {}, bool flushed = false);
    // Upload-Expires on an answer to a creation or PATCH that leaves info in the store
    // waiting for more (unfinished, or a part waiting for its final): the first second at
    // which the sweep may remove it, by the sweep's own rule on its files.
    httpd::Task<void> SayExpiry(httpd::Exchange& ex, const UploadInfo& info);

    std::string UploadUrl(const httpd::Request& req, std::string_view id) const;
    void Answer(httpd::Exchange& ex, int status) const;
    // Answers with the refusal's status and its text as a plain-text body.
    void Fail(httpd::Exchange& ex, const Refusal& refused) const;

    const Store& store_;
    Locker& locker_;
    CompletionQueue& queue_;
    EngineConfig config_;
    UploadStates states_;
    Reservations reservations_;
};

}  // namespace vandrel::tus

#include "tus/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>

#include "internal/httpd/blocking.hpp"
#include "internal/metrics/counter.hpp"
#include "internal/sys/sys.hpp"
#include "internal/syserr/syserr.hpp"
#include "internal/text/second_text.hpp"
#include "internal/text/text.hpp"
#include "tus/events.hpp"
#include "tus/headers.hpp"
#include "tus/rules.hpp"
#include "tus/sweeper.hpp"

namespace vandrel::tus {

namespace {

constexpr std::string_view kOctetStream = "application/offset+octet-stream";
constexpr std::size_t kDownloadChunk = 256 * 1024;
// Exactly what is implemented; checksums and concatenation of unfinished parts are not.
constexpr std::string_view kExtensions =
    "creation,creation-with-upload,creation-defer-length,termination,concatenation";
constexpr std::string_view kExtensionsWithExpiry =
    "creation,creation-with-upload,creation-defer-length,termination,concatenation,expiration";

metrics::Counter uploadsCreated("vandrel_uploads_created_total", "Uploads created.");
metrics::Counter uploadsCompleted("vandrel_uploads_completed_total",
                                  "Uploads whose last byte arrived, handed to the completion processor.");
metrics::Counter bytesReceived("vandrel_upload_bytes_received_total", "Upload bytes written to the store.");
metrics::Gauge uploadsInProgress("vandrel_uploads_in_progress", "Upload requests receiving data right now.");

// Counts one request while it receives an upload's bytes.
struct InProgress {
    InProgress() { uploadsInProgress.Add(1); }
    ~InProgress() { uploadsInProgress.Add(-1); }
    // A copy would lower the gauge twice for one raise. As a local object it also covers every
    // early co_return.
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
};

std::string Int(std::int64_t v) { return std::to_string(v); }

// A deferred size is never complete, whatever the offset. An upload of size 0 is complete from its
// creation, since 0 == 0.
bool IsComplete(const UploadInfo& info) { return !info.SizeIsDeferred && info.Offset == info.Size; }

// Types a browser may show in place. The match is exact, and everything else, text/html for one,
// is sent as an attachment.
bool InlineType(std::string_view type) {
    static constexpr std::string_view kInline[] = {"text/plain",  "image/png",      "image/jpeg",     "image/gif",
                                                   "image/bmp",   "image/webp",     "audio/wave",     "audio/wav",
                                                   "audio/x-wav", "audio/x-pn-wav", "audio/webm",     "video/webm",
                                                   "audio/ogg",   "video/ogg",      "application/ogg"};
    for (auto t : kInline)
        if (t == type) return true;
    return false;
}

// ^[a-z]+\/[a-z0-9\-\+\.]+$
bool ValidFiletype(std::string_view t) {
    const std::size_t slash = t.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
    for (std::size_t i = 0; i < slash; ++i)
        if (t[i] < 'a' || t[i] > 'z') return false;
    // A second slash fails here, as does a parameter: "text/plain; charset=utf-8" stops at the
    // semicolon.
    for (std::size_t i = slash + 1; i < t.size(); ++i) {
        const char c = t[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return false;
    }
    return true;
}

}  // namespace

// The upload stays locked for as long as this object lives. info has meaning only while refused is
// empty.
struct Engine::Loaded {
    LockGuard lock;
    UploadInfo info;
    std::optional<Refusal> refused;  // the answer to give instead
};

Engine::Engine(const Store& store, Locker& locker, CompletionQueue& queue, EngineConfig config)
    : store_(store),
      locker_(locker),
      queue_(queue),
      config_(std::move(config)),
      reservations_([&store] { return store.FreeRoom(); }, config_.space) {
    while (config_.publicUrl.ends_with('/')) config_.publicUrl.pop_back();
}

bool Engine::SpeaksVersion(httpd::Exchange& ex) const {
    const std::string* version = ex.req.headers.Find("Tus-Resumable");
    if (version == nullptr || *version == kTusVersion) return true;
    ex.res.headers.Set("Tus-Version", kTusVersion);
    Fail(ex, ErrorCode::BadVersion);
    return false;
}

httpd::Task<void> Engine::Serve(httpd::Exchange& ex, const std::string& owner) {
    std::string_view m = ex.req.method;
    // For clients behind proxies or in runtimes that send no PATCH or DELETE. Only a POST
    // may stand for another method: it is what such a client can send, and a GET must
    // never change anything.
    if (const std::string* named = ex.req.headers.Find("X-HTTP-Method-Override"); named != nullptr && m == "POST") {
        if (*named != "PATCH" && *named != "DELETE" && *named != "HEAD") co_return Fail(ex, ErrorCode::BadOverride);
        m = *named;
    }
    if (m == "POST") co_await Post(ex, owner);
    else if (m == "HEAD") co_await Head(ex, owner);
    else if (m == "PATCH") co_await Patch(ex, owner);
    else if (m == "GET") co_await Get(ex, owner);
    else if (m == "DELETE") co_await Delete(ex, owner);
}

// Without a configured public URL the scheme and host come from the request itself. Behind a proxy
// that ends TLS, that gives http, so such a setup needs publicUrl.
std::string Engine::UploadUrl(const httpd::Request& req, std::string_view id) const {
    std::string base = config_.publicUrl.empty()
                           ? std::string(req.tls ? "https://" : "http://") + std::string(req.Host())
                           : config_.publicUrl;
    return base + config_.basePath + std::string(id);
}

void Engine::Answer(httpd::Exchange& ex, int status) const {
    ex.res.status = status;
    std::string_view requestId = ex.req.headers.Get("X-Request-ID");
    if (requestId.size() > 36) requestId = requestId.substr(0, 36);
    LogEvent(config_.events, "ResponseOutgoing",
             {{"status", Int(status)}, {"method", ex.req.method}, {"path", ex.req.path}, {"requestId", requestId}});
}

void Engine::Fail(httpd::Exchange& ex, const Refusal& refused) const {
    const int status = refused.status;
    const std::string_view message = refused.message;
    auto& res = ex.res;
    res.status = status;
    if (refused.retryAfter > 0) res.headers.Set("Retry-After", Int(refused.retryAfter));
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    // The log keeps the whole text; a client learns no path of the server's, only the
    // names within the store.
    std::string body = status == 500 ? syserr::RelativeTo(message, store_.dir()) : std::string(message);
    body += '\n';
    res.headers.Set("Content-Length", ex.req.method == "HEAD" ? "0" : Int(static_cast<std::int64_t>(body.size())));
    res.body = ex.req.method == "HEAD" ? std::string() : std::move(body);
    std::string_view requestId = ex.req.headers.Get("X-Request-ID");
    if (requestId.size() > 36) requestId = requestId.substr(0, 36);
    LogEvent(config_.events, "ResponseOutgoing",
             {{"status", Int(status)},
              {"method", ex.req.method},
              {"path", ex.req.path},
              {"error", message},
              {"requestId", requestId}});
}

httpd::Task<Result<UploadInfo>> Engine::LoadOwned(std::string_view id, const std::string& owner, bool doneToo) {
    // An upload whose files the kernel holds in memory is answered here, without a hand-over
    // to the blocking lane and back; anything else waits there.
    if (std::optional<UploadInfo> cached = store_.LoadCached(id)) {
        // Another user's upload is answered as if it did not exist.
        if (cached->Owner != owner) co_return NotFoundError(std::string(ErrorText(ErrorCode::NotFound)));
        co_return std::move(*cached);
    }
    auto loaded = co_await httpd::Blocking([&] {
        auto info = store_.Load(id);
        if (info || info.error().code != Code::NotFound || !doneToo) return info;
        // A client whose answer to the last PATCH was lost asks again: it must learn that
        // the upload is complete, not start a second copy.
        if (config_.loadHandedOver) {
            if (auto filed = config_.loadHandedOver(id); filed || filed.error().code != Code::NotFound) return filed;
        }
        // A part keeps its info file after a final upload took its data: it is complete.
        auto left = store_.LoadInfo(id);
        if (left && left->IsPartial && !left->SizeIsDeferred) {
            left->Offset = left->Size;
            return left;
        }
        return info;
    });
    // Another user's upload is answered as if it did not exist.
    if (loaded && loaded->Owner != owner) co_return NotFoundError(std::string(ErrorText(ErrorCode::NotFound)));
    co_return loaded;
}

// The caller owns the descriptor and has to close it.
httpd::Task<Result<int>> Engine::OpenForAppend(const UploadInfo& info) {
    // The data file of an upload just made or loaded is in the kernel's caches, and then
    // opening it costs no hand-over to the blocking lane and back.
    if (std::optional<int> fd = store_.OpenForAppendCached(info)) co_return *fd;
    co_return co_await httpd::Blocking([&] { return store_.OpenForAppend(info); });
}

httpd::Task<Engine::Loaded> Engine::LockAndLoad(httpd::Exchange& ex, const std::string& owner, bool doneToo,
                                                State state, bool askRelease,
                                                std::optional<std::chrono::milliseconds> wait) {
    Loaded out;
    const std::string id = IdFromPath(ex.req.path);
    if (id.empty()) {
        out.refused = ErrorCode::NotFound;
        co_return out;
    }
    // Held: most holders are done within moments (the completion processor filing the
    // upload, a HEAD), so the request waits a little before it answers 423.
    auto lock = co_await locker_.AcquireWithin(id, wait.value_or(config_.lockWait), askRelease);
    if (!lock) {
        out.refused = ErrorCode::Locked;
        co_return out;
    }
    out.lock = std::move(lock.value());
    if (state == State::Forget) {
        states_.Forget(id);
    } else if (std::optional<UploadInfo> known = state == State::Recall ? states_.Find(id) : std::nullopt) {
        // Another user's upload is answered as if it did not exist.
        if (known->Owner != owner) out.refused = ErrorCode::NotFound;
        else out.info = std::move(*known);
        co_return out;
    }
    auto info = co_await LoadOwned(id, owner, doneToo);
    if (!info) {
        out.refused = info.error().code == Code::NotFound ? Refusal(ErrorCode::NotFound) : Internal(info.error());
        co_return out;
    }
    out.info = std::move(info.value());
    if (state == State::Recall) states_.Remember(out.info);
    co_return out;
}

httpd::Task<Result<void>> Engine::Complete(httpd::Exchange& ex, const UploadInfo& info, LockGuard& lock,
                                           std::span<const UploadInfo> spentParts, bool flushed) {
    // Its last byte is in: it is no longer unfinished, and neither are the parts it took.
    if (!info.IsPartial) reservations_.Release(info.ID);
    for (const UploadInfo& part : spentParts) reservations_.Release(part.ID);
    // Durable before it is acknowledged: from here on a crash cannot lose the upload, and
    // the next start files it.
    if (auto done = co_await httpd::Blocking([&] { return store_.Finish(info, flushed); }); !done) co_return done;
    if (!spentParts.empty()) {
        // The final upload holds the parts' bytes on disk now.
        co_await httpd::Blocking([&] {
            for (const UploadInfo& part : spentParts)
                if (auto removed = store_.RemoveData(part); !removed && config_.log)
                    config_.log("tus: " + removed.error().message);
            return 0;
        });
    }
    // A part is filed as a piece of its final upload, never on its own.
    if (info.IsPartial) co_return Result<void>{};
    uploadsCompleted.Add();
    // A named event, not a temporary inside the co_await: g++ 12 mishandles the lifetime
    // of aggregate temporaries across a suspension.
    UploadEvent event{info,
                      {ex.req.remoteAddr, config_.sessionOf ? config_.sessionOf(ex.req) : std::string(),
                       config_.clientOf ? config_.clientOf(ex.req) : std::string()},
                      std::move(lock)};
    co_await queue_.Offer(std::move(event));
    co_return Result<void>{};
}

httpd::Task<void> Engine::Discover(httpd::Response& res) {
    res.headers.Set("Tus-Version", kTusVersion);
    res.headers.Set("Tus-Extension", config_.expiry.count() > 0 ? kExtensionsWithExpiry : kExtensions);
    const auto room = co_await httpd::Blocking([&] { return reservations_.Available(); });
    if (room) res.headers.Set("Tus-Max-Size", Int(*room));
}

httpd::Task<void> Engine::SayExpiry(httpd::Exchange& ex, const UploadInfo& info) {
    if (config_.expiry.count() <= 0 || (IsComplete(info) && !info.IsPartial)) co_return;
    // By the files' own times, not the clock: a PATCH that brought no byte leaves them as
    // they were, and so does the sweep's count.
    const std::time_t touched = co_await httpd::Blocking([&] { return LastTouched(store_, info.ID); });
    if (touched < 0) co_return;
    thread_local text::SecondText date("%a, %d %b %Y %H:%M:%S GMT", text::SecondText::Zone::Utc);
    ex.res.headers.Set("Upload-Expires", date.At(StaleFrom(touched, config_.expiry)));
}

httpd::Task<void> Engine::WriteChunk(httpd::Exchange& ex, UploadInfo& info, LockGuard& lock) {
    const std::int64_t declared = ex.req.contentLength ? static_cast<std::int64_t>(*ex.req.contentLength) : -1;
    if (!info.SizeIsDeferred && declared > 0 && declared > info.Size - info.Offset) {
        Fail(ex, ErrorCode::SizeExceeded);
        co_return;
    }
    std::optional<std::uint64_t> limit;
    if (declared > 0) limit = static_cast<std::uint64_t>(declared);
    else if (!info.SizeIsDeferred) limit = static_cast<std::uint64_t>(info.Size - info.Offset);
    // An upload of deferred length was promised nothing: each write holds what it may
    // bring, and is cut off where more would take the store below its reserve.
    std::optional<std::uint64_t> room;
    if (info.SizeIsDeferred && declared != 0) {
        const std::int64_t want = declared > 0 ? declared : std::numeric_limits<std::int64_t>::max();
        const std::int64_t held = co_await httpd::Blocking([&] { return reservations_.HoldForWrite(info, want); });
        if (held == 0) {
            reservations_.Wrote(info, info.Offset);
            co_return Fail(ex, ErrorCode::NoSpace);
        }
        room = static_cast<std::uint64_t>(held);
        if (!limit || *room < *limit) limit = room;
    }
    const std::int64_t maxSize = limit ? static_cast<std::int64_t>(*limit) : std::numeric_limits<std::int64_t>::max();
    LogEvent(config_.events, "ChunkWriteStart",
             {{"id", info.ID}, {"maxSize", Int(maxSize)}, {"offset", Int(info.Offset)}});
    const InProgress receiving;

    auto fd = co_await OpenForAppend(info);
    if (!fd) {
        reservations_.Wrote(info, info.Offset);
        LogEvent(config_.events, "ChunkWriteComplete", {{"id", info.ID}, {"bytesWritten", "0"}});
        Fail(ex, Internal(fd.error()));
        co_return;
    }
    const sys::Fd closer(*fd);
    // A body that completes the upload is flushed along with its last bytes, which saves
    // the completion a hand-over to the blocking lane of its own.
    const bool completes =
        !info.SizeIsDeferred && limit && info.Offset + static_cast<std::int64_t>(*limit) == info.Size;
    // HEAD answers from this state while the bytes come, without the lock. The upload's
    // end is never shown there: it is for the completion to tell.
    states_.Remember(info);
    const std::int64_t start = info.Offset;
    ex.onBodyWritten = [this, &info, start](std::uint64_t written) {
        const std::int64_t now = start + static_cast<std::int64_t>(written);
        if (info.SizeIsDeferred || now < info.Size) states_.Advance(info.ID, now);
    };
    // Another request for the upload may ask this one to let go while it waits for bytes.
    lock.OnReleaseRequest(ex.ReleaseRequester());
    // Not a conditional expression around the two co_awaits: g++ 12 miscompiles that.
    httpd::Exchange::CopyResult copied;
    if (completes) copied = co_await ex.CopyBodyToFileAndFlush(*fd, *limit);
    else copied = co_await ex.CopyBodyToFile(*fd, limit);
    lock.OnReleaseRequest(nullptr);
    ex.onBodyWritten = nullptr;
    // From here on the next request reads what the files hold.
    states_.Forget(info.ID);
    info.Offset += static_cast<std::int64_t>(copied.written);
    reservations_.Wrote(info, info.Offset);
    bytesReceived.Add(copied.written);
    if (copied.released && !copied.writeErrno) {
        LogEvent(config_.events, "BodyReadError", {{"id", info.ID}, {"error", httpd::BodyErrorText(copied.readError)}});
        // What arrived is kept, on disk before the next request goes on from it.
        const int synced = co_await httpd::Blocking([&] { return ::fsync(*fd) == 0 ? 0 : errno; });
        LogEvent(config_.events, "ChunkWriteComplete",
                 {{"id", info.ID}, {"bytesWritten", Int(static_cast<std::int64_t>(copied.written))}});
        if (synced != 0) co_return Fail(ex, Internal(syserr::Text("sync", store_.DataPath(info.ID), synced)));
        co_return Fail(ex, ErrorCode::Interrupted);
    }
    std::string failure;
    if (copied.readError) {
        failure = httpd::BodyErrorText(copied.readError);
        LogEvent(config_.events, "BodyReadError", {{"id", info.ID}, {"error", failure}});
    }
    if (copied.writeErrno) failure = syserr::Text("write", store_.DataPath(info.ID), copied.writeErrno);
    else if (copied.flushErrno) failure = syserr::Text("sync", store_.DataPath(info.ID), copied.flushErrno);
    LogEvent(config_.events, "ChunkWriteComplete",
             {{"id", info.ID}, {"bytesWritten", Int(static_cast<std::int64_t>(copied.written))}});
    if (!failure.empty()) {
        Fail(ex, Internal(failure));
        co_return;
    }
    ex.res.headers.Set("Upload-Offset", Int(info.Offset));
    if (IsComplete(info)) {
        if (auto done = co_await Complete(ex, info, lock, {}, copied.flushed); !done) Fail(ex, Internal(done.error()));
    }
    // The body went on past the room the store had for it: what fit is kept.
    const bool cut = room && copied.written == *room &&
                     (copied.overrun || (declared > 0 && *room < static_cast<std::uint64_t>(declared)));
    if (cut && ex.res.status == 0) Fail(ex, ErrorCode::NoSpace);
    // A chunked body longer than the upload: what fit is kept, the request refused as one
    // that declares too long a body.
    if (copied.overrun && ex.res.status == 0) Fail(ex, ErrorCode::SizeExceeded);
}

httpd::Task<void> Engine::Post(httpd::Exchange& ex, const std::string& owner) {
    const auto& h = ex.req.headers;
    const bool hasChunk = h.Get("Content-Type") == kOctetStream;

    UploadInfo info;
    std::vector<UploadInfo> parts;
    std::vector<LockGuard> partLocks;  // nobody changes or takes a part while it is joined
    const Concat concat = ParseConcat(h.Get("Upload-Concat"));
    if (concat.kind == Concat::Kind::Invalid) co_return Fail(ex, ErrorCode::BadConcat);
    if (concat.kind == Concat::Kind::MissingId) co_return Fail(ex, ErrorCode::NotFound);
    if (concat.kind == Concat::Kind::Final) {
        if (hasChunk) co_return Fail(ex, ErrorCode::FinalModified);
        if (auto refused = CheckPartList(concat.ids)) co_return Fail(ex, *refused);
        for (const auto& id : concat.ids) {
            auto lock = co_await locker_.AcquireWithin(id, config_.lockWait, true);
            if (!lock) co_return Fail(ex, ErrorCode::Locked);
            partLocks.push_back(std::move(lock.value()));
            states_.Forget(id);  // its data goes into the final
            NamedPart named;
            auto part = co_await httpd::Blocking([&] { return store_.Load(id); });
            if (part) {
                named.state = NamedPart::State::Present;
                named.info = std::move(part.value());
            } else if (part.error().code != Code::NotFound) {
                co_return Fail(ex, Internal(part.error()));
            } else if (auto left = co_await httpd::Blocking([&] { return store_.LoadInfo(id); }); left) {
                named.state = NamedPart::State::Spent;
                named.info = std::move(left.value());
            } else if (left.error().code != Code::NotFound) {
                co_return Fail(ex, Internal(left.error()));
            }
            if (auto refused = CheckPart(named, owner)) co_return Fail(ex, *refused);
            if (named.info.Size > std::numeric_limits<std::int64_t>::max() - info.Size)
                co_return Fail(ex, ErrorCode::NoSpace);
            info.Size += named.info.Size;
            parts.push_back(std::move(named.info));
        }
        info.IsFinal = true;
        info.PartialUploads = concat.ids;
    } else {
        const std::string_view length = h.Get("Upload-Length");
        const std::string_view defer = h.Get("Upload-Defer-Length");
        if (!length.empty() && !defer.empty()) co_return Fail(ex, ErrorCode::BothLengths);
        if (!defer.empty() && defer != "1") co_return Fail(ex, ErrorCode::BadDeferLength);
        if (defer == "1") {
            info.SizeIsDeferred = true;
        } else {
            const auto size = ParseLength(length);
            if (!size) co_return Fail(ex, ErrorCode::BadLength);
            info.Size = *size;
        }
        info.IsPartial = concat.kind == Concat::Kind::Partial;
    }
    info.MetaData = ParseMetadata(h.Get("Upload-Metadata"));
    info.Owner = owner;

    // The creation check, the reservation of its space and share and the creation itself,
    // in this order, in one hand-over to the blocking lane: a batch of small uploads makes
    // many of them. A user the check refuses takes no place in the table.
    std::optional<Refusal> refused;
    Reservations::Admission admitted;
    auto created = co_await httpd::Blocking([&]() -> Result<UploadInfo> {
        if (config_.creationCheck && (refused = config_.creationCheck(info))) return info;
        if ((refused = reservations_.Admit(info, admitted))) return info;
        auto made = store_.Create(info);
        if (made) admitted.Bind(*made);
        return made;
    });
    if (refused) co_return Fail(ex, *refused);
    if (!created) co_return Fail(ex, Internal(created.error()));
    info = std::move(created.value());
    uploadsCreated.Add();
    const std::string url = UploadUrl(ex.req, info.ID);
    ex.res.headers.Set("Location", url);
    LogEvent(config_.events, "UploadCreated", {{"id", info.ID}, {"size", Int(info.Size)}, {"url", url}});

    if (info.IsFinal) {
        auto joined = co_await httpd::Blocking([&] { return store_.Concatenate(info, parts); });
        if (!joined) {
            // A torn final upload could never be completed; it would only hold the disk.
            (void)co_await httpd::Blocking([&] { return store_.Terminate(info); });
            reservations_.Release(info.ID);
            co_return Fail(ex, Internal(joined.error()));
        }
        info.Offset = info.Size;
        auto lock = locker_.Acquire(info.ID);
        if (!lock) co_return Fail(ex, ErrorCode::Locked);
        if (auto done = co_await Complete(ex, info, *lock, parts); !done) co_return Fail(ex, Internal(done.error()));
    } else if (hasChunk) {
        auto lock = locker_.Acquire(info.ID);
        if (!lock) co_return Fail(ex, ErrorCode::Locked);
        co_await WriteChunk(ex, info, *lock);
        if (ex.res.status != 0) co_return;  // the chunk failed and was answered
    } else if (IsComplete(info)) {
        auto lock = locker_.Acquire(info.ID);
        if (!lock) co_return Fail(ex, ErrorCode::Locked);
        if (auto done = co_await Complete(ex, info, *lock); !done) co_return Fail(ex, Internal(done.error()));
    }
    co_await SayExpiry(ex, info);
    Answer(ex, 201);
}

httpd::Task<void> Engine::Head(httpd::Exchange& ex, const std::string& owner) {
    // An upload in memory is answered without its lock: a HEAD never waits for a request
    // that holds it, nor makes one wait. Only an upload not there takes the lock, for as
    // long as loading it lasts, and asks no holder to let go; while another request
    // holds it, memory is looked at again now and then, as a request receiving bytes
    // puts the upload there.
    constexpr std::chrono::milliseconds kLookAgain{100};
    const std::string id = IdFromPath(ex.req.path);
    const auto until = std::chrono::steady_clock::now() + config_.lockWait;
    Loaded u;
    std::optional<UploadInfo> known = states_.Find(id);
    while (!known) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        u = co_await LockAndLoad(ex, owner, true, State::Recall, false, std::clamp(left, {}, kLookAgain));
        if (!u.refused) {
            u.lock.Unlock();
            known = std::move(u.info);
        } else if (*u.refused != Refusal(ErrorCode::Locked) || left <= std::chrono::milliseconds{0}) {
            co_return Fail(ex, *u.refused);
        } else {
            known = states_.Find(id);
        }
    }
    // Another user's upload is answered as if it did not exist.
    if (known->Owner != owner) co_return Fail(ex, ErrorCode::NotFound);
    u.info = std::move(*known);
    auto& res = ex.res.headers;
    res.Set("Cache-Control", "no-store");
    res.Set("Upload-Offset", Int(u.info.Offset));
    if (u.info.IsPartial) {
        res.Set("Upload-Concat", "partial");
    } else if (u.info.IsFinal) {
        std::string value = "final;";
        const auto& ids = u.info.PartialUploads.value_or(std::vector<std::string>{});
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) value += ' ';
            value += UploadUrl(ex.req, ids[i]);
        }
        res.Set("Upload-Concat", value);
    }
    if (!u.info.MetaData.empty()) res.Set("Upload-Metadata", EncodeMetadata(u.info.MetaData));
    if (u.info.SizeIsDeferred) {
        res.Set("Upload-Defer-Length", "1");
    } else {
        res.Set("Upload-Length", Int(u.info.Size));
        // A POST standing for a HEAD is answered with an empty body, and says so.
        if (ex.req.method == "HEAD") res.Set("Content-Length", Int(u.info.Size));
    }
    Answer(ex, 200);
}

httpd::Task<void> Engine::Patch(httpd::Exchange& ex, const std::string& owner) {
    const auto& h = ex.req.headers;
    if (h.Get("Content-Type") != kOctetStream) co_return Fail(ex, ErrorCode::BadContentType);
    const auto offset = ParseLength(h.Get("Upload-Offset"));
    if (!offset) co_return Fail(ex, ErrorCode::BadOffset);
    Loaded u = co_await LockAndLoad(ex, owner, true, State::Recall);
    if (u.refused) co_return Fail(ex, *u.refused);
    UploadInfo& info = u.info;
    if (info.IsFinal) co_return Fail(ex, ErrorCode::FinalModified);
    if (*offset != info.Offset) co_return Fail(ex, ErrorCode::MismatchedOffset);
    if (IsComplete(info)) {
        ex.res.headers.Set("Upload-Offset", Int(info.Offset));
        co_return Answer(ex, 204);
    }
    if (const std::string_view length = h.Get("Upload-Length"); !length.empty()) {
        const auto size = ParseLength(length);
        if (!info.SizeIsDeferred || !size || *size < info.Offset) co_return Fail(ex, ErrorCode::BadLength);
        std::optional<Refusal> refused;
        states_.Forget(info.ID);  // the info file changes
        auto declared = co_await httpd::Blocking([&]() -> Result<void> {
            if ((refused = reservations_.Declare(info, *size))) return {};
            auto written = store_.DeclareLength(info, *size);
            if (!written) reservations_.Undeclare(info);
            return written;
        });
        if (refused) co_return Fail(ex, *refused);
        if (!declared) co_return Fail(ex, Internal(declared.error()));
    }
    co_await WriteChunk(ex, info, u.lock);
    if (ex.res.status != 0) co_return;
    co_await SayExpiry(ex, info);
    Answer(ex, 204);
}

httpd::Task<void> Engine::Get(httpd::Exchange& ex, const std::string& owner) {
    // The bytes are the user's; a browser must not run them as a page of this origin.
    ex.res.headers.Set("X-Content-Type-Options", "nosniff");
    Loaded u = co_await LockAndLoad(ex, owner, false, State::Keep);
    if (u.refused) co_return Fail(ex, *u.refused);
    const UploadInfo& info = u.info;
    auto& res = ex.res.headers;
    res.Set("Content-Length", Int(info.Offset));
    std::string type = "application/octet-stream";
    std::string disposition = "attachment";
    if (auto it = info.MetaData.find("filetype"); it != info.MetaData.end() && ValidFiletype(it->second)) {
        type = it->second;
        if (InlineType(type)) disposition = "inline";
    }
    if (auto it = info.MetaData.find("filename"); it != info.MetaData.end())
        disposition += ";filename=" + text::Quote(it->second);
    res.Set("Content-Type", type);
    res.Set("Content-Disposition", disposition);
    if (info.Offset == 0) co_return Answer(ex, 204);

    auto fd = co_await httpd::Blocking([&] { return store_.OpenReader(info); });
    if (!fd) co_return Fail(ex, Internal(fd.error()));
    const sys::Fd closer(*fd);
    Answer(ex, 200);
    if (co_await ex.StartStreaming()) co_return;
    std::unique_ptr<char[]> chunk(new char[kDownloadChunk]);
    std::int64_t left = info.Offset;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kDownloadChunk));
        const ssize_t n = co_await httpd::Blocking([&] { return ::read(*fd, chunk.get(), want); });
        if (n <= 0) co_return;  // the file shrank under us: the connection is cut short
        if (co_await ex.WriteBody(std::span<const char>(chunk.get(), static_cast<std::size_t>(n)))) co_return;
        left -= n;
    }
}

httpd::Task<void> Engine::Delete(httpd::Exchange& ex, const std::string& owner) {
    // A filed upload is found too: its client may forget it, which forgets the store's
    // files and leaves the file in the library alone. The completion processor holds the
    // lock from the completion to the record, so a DELETE never meets a filing half-done.
    Loaded u = co_await LockAndLoad(ex, owner, true);
    if (u.refused) co_return Fail(ex, *u.refused);
    auto removed = co_await httpd::Blocking([&]() -> Result<void> {
        // Complete with its data still in the store: its filing was given up on, or has not
        // begun (the service could not hand it over, and files it at its next start). In
        // that last case it is cancelled, and its owner is told so.
        if (IsComplete(u.info) && !u.info.IsPartial && config_.recordCancel && store_.Load(u.info.ID)) {
            auto recorded = config_.recordCancel(u.info);
            if (!recorded) return recorded.error();
            if (*recorded) return store_.RemoveData(u.info);
        }
        return store_.Terminate(u.info);
    });
    if (!removed) co_return Fail(ex, Internal(removed.error()));
    reservations_.Release(u.info.ID);
    Answer(ex, 204);
}

}  // namespace vandrel::tus

#pragma once
// The filer: where uploads, users, naming and the media server meet. It files each
// completed upload into its owner's folder beneath the media root as
// YYYY.MM.DD.Description.ext, keeps what became of it beside the upload's info file,
// and tells the media server what changed.
//
//     tus::Store store(dir, {std::string(filing::kOutcomeSuffix)});
//     filing::Filer filer(config, store, refresh);
//     engineConfig.creationCheck = [&](const tus::UploadInfo& u) { return filer.CheckCreation(u); };
//     engineConfig.loadHandedOver = [&](std::string_view id) { return filer.outcomes().LoadFiled(id); };
//     engineConfig.recordCancel = [&](const tus::UploadInfo& u) { return filer.outcomes().RecordCancelled(u); };
//     std::thread processor = filing::completionProcessor(queue, filer);

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "filing/folder_flusher.hpp"
#include "filing/outcomes.hpp"
#include "internal/capture/capture.hpp"
#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/confined.hpp"
#include "internal/result/result.hpp"
#include "internal/session/session.hpp"
#include "internal/usermap/usermap.hpp"
#include "tus/completion_queue.hpp"
#include "tus/engine.hpp"
#include "tus/store.hpp"

namespace vandrel::filing {

// What the filer needs to know of the service's settings; fixed for its life.
struct Config {
    std::string mediaRoot;     // as configured
    std::string absMediaRoot;  // the same, absolute
    const usermap::UserMap* users = nullptr;
    fs::DirMode dirMode;               // the folders it makes (VANDREL_DIR_MODE)
    std::optional<unsigned> fileMode;  // the files it files (VANDREL_FILE_MODE)
    bool dryRun = false;               // log moves instead of making them
    // The session cookies' key, under which each completing request's session is checked
    // again; without a key no upload is filed ("no session").
    session::Sessions sessions;
    debuglog::Log log;  // its debug lines, and the operator's lines on what was not filed
    // Reads the capture date of an upload whose date is "auto"; without it such an
    // upload is named by its fallback date. Used only by filings (Process, Recover), on
    // their thread, never on an I/O thread.
    capture::Reader* captureReader = nullptr;
};

// Tells the media server that absPath was created, with the user's token.
// client is the address of the client the upload came from (for X-Forwarded-For), empty when
// unknown.
using Refresh = std::function<void(const std::string& token, const std::string& client, const std::string& absPath)>;

// What became of one completed upload: what its owner is told, and the label it is
// counted under in vandrel_filings_total (filed, already_in_library, no_session,
// missing_desc, bad_name, no_mapping, path_escape, move_failed).
struct Filing {
    Outcome outcome;
    std::string_view kind;
};

class Filer {
public:
    // store keeps kOutcomeSuffix among its records: the filer's outcome records are there.
    Filer(Config config, const tus::Store& store, Refresh refresh);

    // The engine's creation check. Every creation needs a user with a usable folder (403
    // "no mapping"); a creation that is not partial must also carry metadata the filer
    // can file (400 with the filer's own message: "missing desc", "bad date", "invalid
    // final name", "path escape prevented: ..."). Partial uploads carry no metadata.
    std::optional<tus::Refusal> CheckCreation(const tus::UploadInfo& upload) const;

    // Files one completed upload into its user's directory, and records and counts the
    // outcome. An upload dated "auto" is named by the capture date in its bytes, else by
    // its "fallbackdate", else today. An upload whose bytes a file in its target folder
    // holds already, under its final name or one of its suffixed names, is not filed
    // again: its data file is removed and the outcome names that file. A filed upload's folder flush and then its
    // record and count are left to flusher when one is given, and done on the calling thread otherwise; everything
    // else, the media server's call included, is done before this returns.
    // The event's lock is kept until the record is written.
    Filing Process(tus::UploadEvent& event, FolderFlusher* flusher = nullptr) const;

    // Run once at start, before any request is served: files every upload that was
    // complete but not filed when the service last stopped (a crash, a power cut or a
    // stop between its completion and its filing), and writes the record of each filing
    // that a crash cut short after its move, found in its folder by its data file's
    // inode. Nothing is filed twice: an upload whose data file has left the store is
    // never filed again.
    struct Recovered {
        std::size_t filed = 0;
        std::size_t refound = 0;
    };
    Recovered Recover(FolderFlusher* flusher = nullptr) const;

    const tus::Store& store() const { return store_; }
    // Where it keeps what became of each upload.
    const Outcomes& outcomes() const { return outcomes_; }

private:
    // Files an upload whose session was checked (token is its media-server token; empty
    // for a recovered filing), keeping lock until its record is written.
    Filing File(const tus::UploadInfo& info, const std::string& token, const std::string& client, tus::LockGuard lock,
                FolderFlusher* flusher) const;
    void Refound(const tus::UploadInfo& info) const;

    Config config_;
    const tus::Store& store_;
    Outcomes outcomes_;
    Refresh refresh_;
};

// The session of the request that completed an upload.
Result<session::Claims> claimsFromHook(const session::Sessions& sessions, const tus::UploadEvent& event);

// The one background task: takes events one at a time, for the life of the process, and
// finishes their filings through a FolderFlusher of its own.
std::thread completionProcessor(tus::CompletionQueue& queue, const Filer& filer);

}  // namespace vandrel::filing

#include "filing/filer.hpp"

#include <cstdlib>
#include <memory>
#include <variant>

#include "internal/auth/auth.hpp"
#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/confined.hpp"
#include "internal/fs/fs.hpp"
#include "internal/metrics/counter.hpp"
#include "internal/naming/naming.hpp"
#include "internal/session/session.hpp"
#include "internal/syserr/syserr.hpp"
#include "internal/text/text.hpp"
#include "tus/engine.hpp"

namespace vandrel::filing {

namespace {

std::string Meta(const tus::UploadInfo& info, const char* key) {
    auto it = info.MetaData.find(key);
    return it == info.MetaData.end() ? std::string() : it->second;
}

std::string TrimSlashes(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

// Names a filing tries, the final name and its suffixed ones.
constexpr int kTries = 10000;

// "2024.03.09.Trip.jpg" with n = 2 gives "2024.03.09.Trip_2.jpg"; the description is
// shortened when the suffix would make it longer than a final name allows.
std::string WithSuffix(const std::string& finalName, int n) {
    constexpr std::size_t kDateLen = 11;  // "YYYY.MM.DD."
    const std::size_t dot = finalName.rfind('.');
    std::string desc = finalName.substr(kDateLen, dot - kDateLen);
    const std::string suffix = "_" + std::to_string(n);
    if (desc.size() + suffix.size() > naming::descMax) desc.resize(naming::descMax - suffix.size());
    return finalName.substr(0, kDateLen) + desc + suffix + finalName.substr(dot);
}

// Files src into dir (relative to the user root) under finalName, or beside it under the
// next free suffixed name when a file holds the name already; never replaces anything,
// never leaves the user root. Gives the path it got relative to the user root.
Result<std::string> FileWithoutOverwrite(const Config& config, const std::string& root, std::string_view dir,
                                         const std::string& src, const std::string& finalName, sys::Fd* toFlush) {
    const auto names = [&](int n) { return n == 1 ? finalName : WithSuffix(finalName, n); };
    return fs::FileInto(config.absMediaRoot, root, dir, src, names, kTries, config.dirMode, config.fileMode, toFlush);
}

// The folders of a filing, made in a dry run as well.
void MakeFolders(const Config& config, const std::string& root, std::string_view dir) {
    if (auto userRoot = fs::OpenUserRoot(config.absMediaRoot, root, &config.dirMode))
        (void)fs::MakeDirs(*userRoot, dir, config.dirMode);
}

metrics::CounterVec filings("vandrel_filings_total",
                            "Completed uploads by what the completion processor did with them.", "outcome",
                            {"filed", "already_in_library", "no_session", "missing_desc", "bad_name", "no_mapping",
                             "path_escape", "move_failed"});

// Why an upload is not filed, said four ways: the vandrel_filings_total label, the
// processor's debug line, the message a creation is refused with, and what its owner reads.
struct Skip {
    std::string_view kind;
    std::string log;
    std::string message;
    std::string reason;
};

Skip NoSession(const Error& e) {
    return {"no_session", fmt::format("tus: no session: {}", e), "unauthorized",
            "your login had expired when the upload completed"};
}

Skip MissingDesc() {
    return {"missing_desc", "tus: missing desc; rejecting", "missing desc", "a description is missing"};
}

Skip NoFolder(std::string_view log, const Error& e, std::string reason) {
    return {"no_mapping", fmt::format("{}{}", log, e), "no mapping", std::move(reason)};
}

Skip BadName(const Error& e) {
    return {"bad_name", fmt::format("tus: bad target name: {}", e), e.message,
            e.code == Code::BadDate ? "the date is not a real date"
                                    : "the file's extension cannot be part of a library name"};
}

Skip TooLong(const Error& e) {
    return {"bad_name", fmt::format("tus: bad target name: {}", e), e.message, "the folder or file name is too long"};
}

Skip SubdirEscape(const Error& e) {
    return {"path_escape", fmt::format("tus: path escape prevented: {}", e), "path escape prevented: " + e.message,
            "the folder lies outside your own folder"};
}

// Where an upload goes, from its metadata and its owner's folder.
struct Plan {
    std::string root;  // the user root
    std::string finalName;
    std::string target;  // absolute, beneath root
    Outcome::DateSource dateSource = Outcome::DateSource::Today;
};

// The metadata date that asks for the capture date in the upload's own bytes.
bool AsksForCaptureDate(const tus::UploadInfo& info) { return text::TrimSpace(Meta(info, "date")) == "auto"; }

// Whether name is finalName with a suffix WithSuffix gives ("..._2.jpg" up to the
// filer's last try).
bool IsSuffixed(std::string_view name, const std::string& finalName) {
    const std::string_view ext = std::string_view(finalName).substr(finalName.rfind('.'));
    if (!name.ends_with(ext)) return false;
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    const std::size_t underscore = stem.rfind('_');
    if (underscore == std::string_view::npos) return false;
    const auto n = text::ParseDecimal(stem.substr(underscore + 1), kTries);
    return n && *n >= 2 && WithSuffix(finalName, static_cast<int>(*n)) == name;
}

// The user root, or why there is none.
std::variant<std::string, Skip> UserFolder(const Config& config, std::string_view username) {
    const auto userDir = config.users->Resolve(username);
    if (!userDir) return NoFolder("tus: user map missing: ", userDir.error(), "your account has no folder");
    auto root = fs::SafeJoin(config.mediaRoot, *userDir);
    if (!root) return NoFolder("tus: path escape prevented: ", root.error(), "your account has no usable folder");
    return std::move(root.value());
}

// The processor's checks on an upload's metadata, in its order, before it touches the
// disk; a creation runs them too, so that what can never be filed is refused early.
// A date "auto" takes captured, the date read from the upload's bytes, else the
// "fallbackdate", which then follows the rules of a date, else today.
std::variant<Plan, Skip> PlanFiling(const Config& config, std::string_view username, const tus::UploadInfo& info,
                                    const std::optional<naming::Date>& captured = std::nullopt) {
    using DateSource = Outcome::DateSource;
    // Names a user cannot tell apart (composed or decomposed accents, as different
    // systems send them) become one name: the composed form.
    const std::string desc = text::ToNfc(text::TrimSpace(Meta(info, "desc")));
    if (desc.empty()) return MissingDesc();
    std::string date(text::TrimSpace(Meta(info, "date")));
    const std::string given = date;
    DateSource dateSource = naming::MatchesDateOnly(date) ? DateSource::Given : DateSource::Today;
    if (AsksForCaptureDate(info)) {
        date = text::TrimSpace(Meta(info, "fallbackdate"));
        dateSource = naming::MatchesDateOnly(date) ? DateSource::Fallback : DateSource::Today;
        if (captured) {
            date = fmt::format("{:04}-{:02}-{:02}", captured->year, captured->month, captured->day);
            dateSource = DateSource::File;
        }
    }
    const std::string subdir = text::ToNfc(TrimSlashes(text::TrimSpace(Meta(info, "subdir"))));
    std::string filename = text::ToNfc(Meta(info, "filename"));
    if (filename.empty()) filename = "upload.bin";

    if (const auto userDir = config.users->Resolve(username); !userDir)
        return NoFolder("tus: user map missing: ", userDir.error(), "your account has no folder");
    if (!given.empty() && !naming::DateGivenIsValid(given)) return BadName(BadDateError("bad date"));
    auto finalName = naming::ComposeFinalName(date, desc, filename);
    if (!finalName) return BadName(finalName.error());
    auto root = UserFolder(config, username);
    if (auto* skip = std::get_if<Skip>(&root)) return std::move(*skip);
    const std::string& rootPath = std::get<std::string>(root);
    const std::string rel = subdir.empty() ? *finalName : fs::Clean(subdir + "/" + *finalName);
    if (auto fits = fs::CheckPathLimits(rel); !fits) return TooLong(fits.error());
    auto target = fs::SafeJoin(rootPath, rel);
    if (!target) return SubdirEscape(target.error());
    return Plan{rootPath, std::move(finalName.value()), std::move(target.value()), dateSource};
}

// path beneath root, as its owner sees it: relative, without a leading "/".
std::string BeneathRoot(const std::string& root, const std::string& path) {
    if (root == "/") return path.substr(1);
    return path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
}

// The system's reason at the end of an error text ("rename a b: file exists").
std::string_view SystemReason(std::string_view text) {
    const std::size_t colon = text.rfind(": ");
    return colon == std::string_view::npos ? text : text.substr(colon + 2);
}

// Why a move into the user's folder failed, in terms the owner can act on: walks what
// is on the disk now from the user root down to the target.
Skip MoveFailed(const Plan& plan, const Error& e) {
    Skip skip{"move_failed", fmt::format("move failed: {}", e), {}, {}};
    const std::string rel = BeneathRoot(plan.root, plan.target);
    std::string path = plan.root;
    std::string_view rest = rel;
    for (;;) {
        const bool atTarget = path == plan.target;
        const auto info = fs::Lstat(path);
        if (!atTarget && (!info || !info->isDir)) {
            skip.reason = info ? "a file or folder in the way" : "the folder could not be created";
            return skip;
        }
        if (atTarget) {
            // A file at the target would have made the move pick another name; a folder stays.
            skip.reason = info && info->isDir ? "a file or folder in the way"
                                              : fmt::format("the file could not be moved into the folder ({})",
                                                            SystemReason(e.message));
            return skip;
        }
        const std::size_t slash = rest.find('/');
        if (path != "/") path += '/';
        path += rest.substr(0, slash);
        if (slash == std::string_view::npos) path = plan.target;  // the walk ends there, whatever the spelling
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
}

Outcome NotFiled(const Skip& skip) {
    Outcome o;
    o.state = Outcome::State::NotFiled;
    o.reason = skip.reason;
    return o;
}

// Counts the outcome and keeps it beside the upload's info file.
Filing Record(const debuglog::Log& log, const Outcomes& outcomes, const std::string& id, Filing filing,
              tus::Store::Durability durability = tus::Store::Durability::Durable) {
    filings.Inc(filing.kind);
    if (auto kept = outcomes.Write(id, filing.outcome, durability); !kept)
        log.Report(debuglog::Priority::Error, "record",
                   fmt::format("the outcome of upload {} was not recorded: {}; its owner reads \"pending\" "
                               "until the next start writes it",
                               id, kept.error()));
    return filing;
}

// What the operator can do about an upload that was not filed.
std::string_view Remedy(std::string_view kind) {
    if (kind == "no_session") return "its owner logs in again and sends it again";
    if (kind == "no_mapping") return "give the user a folder in the user map and restart the service";
    if (kind == "path_escape") return "a link or name in the user's folder leads out of it";
    if (kind == "move_failed")
        return "check that the service's user may write to the user's folder, and that the upload store lies on "
               "the media root's file system";
    return "the client sent metadata that cannot name a file";
}

Filing Skipped(const debuglog::Log& log, const Outcomes& outcomes, const tus::UploadInfo& info, const Skip& skip) {
    log.Logf("{}", skip.log);
    // The debug line just written says what the system said; without it, this line does.
    const std::string detail = log.Debug() ? std::string() : " (" + skip.log + ")";
    log.Warnf("not filed", "upload {} of {} not filed: {}{}; {}. It stays in the upload store.", info.ID, info.Owner,
              skip.reason, detail, Remedy(skip.kind));
    return Record(log, outcomes, info.ID, Filing{NotFiled(skip), skip.kind});
}

// The capture date of an upload dated "auto"; none when the reader finds none or fails,
// which names the upload by its fallback, never fails it.
std::optional<naming::Date> CaptureDate(const Config& config, const tus::UploadInfo& info, const std::string& source) {
    if (!AsksForCaptureDate(info) || config.captureReader == nullptr || source.empty()) return std::nullopt;
    auto read = config.captureReader->ReadCaptureDate(source);
    if (!read) {
        config.log.Logf("capture: {}: {}; named by its fallback date", info.ID, read.error());
        return std::nullopt;
    }
    if (!*read) {
        config.log.Logf("capture: {}: no date in the file", info.ID);
        return std::nullopt;
    }
    config.log.Logf("capture: {}: {:04}-{:02}-{:02} from {}", info.ID, (*read)->date.year, (*read)->date.month,
                    (*read)->date.day, (*read)->tag);
    return (*read)->date;
}

}  // namespace

Filer::Filer(Config config, const tus::Store& store, Refresh refresh)
    : config_(std::move(config)), store_(store), outcomes_(store), refresh_(std::move(refresh)) {}

Filing Filer::Process(tus::UploadEvent& event, FolderFlusher* flusher) const {
    const tus::UploadInfo& info = event.Upload;
    // The session is verified again here, in full: it may have ended since the upload began.
    // Whose upload it is comes from its info file, which the engine checked on every request.
    const auto claims = claimsFromHook(config_.sessions, event);
    if (!claims) return Skipped(config_.log, outcomes_, info, NoSession(claims.error()));
    return File(info, claims->JFToken, event.Request.Client, std::move(event.Lock), flusher);
}

Filing Filer::File(const tus::UploadInfo& info, const std::string& token, const std::string& client,
                   tus::LockGuard lock, FolderFlusher* flusher) const {
    auto src = info.Storage.find("Path");
    const std::string source = src == info.Storage.end() ? std::string() : src->second;
    auto planned = PlanFiling(config_, info.Owner, info, CaptureDate(config_, info, source));
    if (auto* skip = std::get_if<Skip>(&planned)) return Skipped(config_.log, outcomes_, info, *skip);
    const Plan& plan = std::get<Plan>(planned);
    const std::string& target = plan.target;

    const std::string parent(fs::Parent(target));
    const std::string_view dir = fs::Below(plan.root, parent).value_or("");

    if (!config_.dryRun) {
        const auto matches = [&plan](std::string_view name) {
            return name == plan.finalName || IsSuffixed(name, plan.finalName);
        };
        auto same = fs::FindIdentical(config_.absMediaRoot, plan.root, dir, source, matches);
        if (!same) config_.log.Logf("tus: no check for the same bytes in the folder: {}", same.error());
        if (same && *same) {
            const std::string there = fs::Clean(parent + "/" + **same);
            config_.log.Logf("already in library: {} holds the bytes of {}", there, info.ID);
            Filing already{{}, "already_in_library"};
            already.outcome.state = Outcome::State::AlreadyInLibrary;
            already.outcome.path = BeneathRoot(plan.root, there);
            // The record first: should the removal not happen, the upload still reads as
            // what it is, and the sweep takes its data file in time.
            Record(config_.log, outcomes_, info.ID, already);
            if (auto removed = store_.RemoveData(info); !removed)
                config_.log.Logf("tus: data file not removed: {}", removed.error());
            return already;
        }
    }

    std::string filed = target;
    sys::Fd folder;
    if (config_.dryRun) {
        MakeFolders(config_, plan.root, dir);
        config_.log.Logf("[DRY] move {} -> {}", source, target);
    } else {
        // No record is written before the move: the upload's lock keeps everyone else
        // away until the record is there, and a crash in between leaves an upload whose
        // data file has gone without a record, which Recover finds in its folder by the
        // data file's inode.
        auto moved = FileWithoutOverwrite(config_, plan.root, dir, source, plan.finalName,
                                          flusher != nullptr ? &folder : nullptr);
        // A link on the way that leads out of the user's folder is an escape, not a failure.
        if (!moved && moved.error().code == Code::Escapes)
            return Skipped(config_.log, outcomes_, info, SubdirEscape(moved.error()));
        if (!moved) return Skipped(config_.log, outcomes_, info, MoveFailed(plan, moved.error()));
        filed = fs::Clean(plan.root + "/" + *moved);
    }
    config_.log.Logf("uploaded: {}", filed);
    Filing done{{}, "filed"};
    done.outcome.state = Outcome::State::Filed;
    done.outcome.path = BeneathRoot(plan.root, filed);
    done.outcome.renamed = filed != target;
    done.outcome.dateSource = plan.dateSource;
    done.outcome.warning = naming::ScannerSkips(done.outcome.path);
    // Recorded once the folder is flushed, so that its owner never reads "filed" for a
    // file a power cut could still take away. The flush is not waited for here: the
    // folder flusher serves several filings with one flush of their folder while this
    // thread goes on to the next event. The record itself is left to the system's
    // writeback: a power cut soon after may lose it, and the next start writes it again
    // (Recover). The upload's lock is given back once the record is written.
    // A flush the disk refused leaves the file in its folder, where its owner sees it, but
    // not known to survive a power cut: its owner and the operator are told so.
    auto held = std::make_shared<tus::LockGuard>(std::move(lock));
    auto record = [&log = config_.log, &outcomes = outcomes_, id = info.ID, done, held](int err) {
        Filing told = done;
        if (err != 0) {
            const std::string reason = syserr::Reason(err);
            if (!told.outcome.warning.empty()) told.outcome.warning += "; ";
            told.outcome.warning += fmt::format(
                "the disk reported an error while its folder was saved ({}): the file may not survive a power cut",
                reason);
            log.Report(debuglog::Priority::Error, "folder flush",
                       fmt::format("flushing the folder of {} (upload {}) failed: {}; the disk may be failing",
                                   told.outcome.path, id, reason));
        }
        Record(log, outcomes, id, told, tus::Store::Durability::Passing);
        held->Unlock();
    };
    if (flusher != nullptr) flusher->Add(std::move(folder), std::move(record));
    else record(0);
    if (refresh_) refresh_(token, client, filed);
    return done;
}

Filer::Recovered Filer::Recover(FolderFlusher* flusher) const {
    Recovered out;
    for (const std::string& id : store_.List()) {
        auto info = store_.LoadInfo(id);
        // A part is filed as a piece of its final; an upload of unknown length never completed.
        if (!info || info->IsPartial || info->SizeIsDeferred) continue;
        if (auto outcome = outcomes_.Read(id); outcome && outcome->state != Outcome::State::Pending) continue;
        if (auto loaded = store_.Load(id); loaded) {
            if (loaded->Offset != loaded->Size) continue;  // still being sent: its client resumes it
            // Complete, and so acknowledged or about to be, but not filed: filed now. Its
            // session is long gone; its rescan rides along with the next one sent.
            config_.log.Logf("tus: filing {}, completed before the last stop", id);
            File(*loaded, std::string(), std::string(), tus::LockGuard{}, flusher);
            ++out.filed;
        } else if (loaded.error().code == Code::NotFound) {
            // The data file has left the store but no record says where: a filing that a
            // crash cut short after its move.
            Refound(*info);
            ++out.refound;
        }
    }
    return out;
}

void Filer::Refound(const tus::UploadInfo& info) const {
    Filing done{{}, "filed"};
    done.outcome.state = Outcome::State::Filed;
    auto planned = PlanFiling(config_, info.Owner, info);
    if (const Plan* plan = std::get_if<Plan>(&planned)) {
        const std::string parent(fs::Parent(plan->target));
        const std::string dir(fs::Below(plan->root, parent).value_or(""));
        done.outcome.path = BeneathRoot(plan->root, plan->target);
        const auto inode = info.Storage.find(std::string(tus::kInodeKey));
        std::uint64_t ino = 0;
        if (inode != info.Storage.end()) ino = std::strtoull(inode->second.c_str(), nullptr, 10);
        if (auto root = fs::OpenUserRoot(config_.absMediaRoot, plan->root); root && ino != 0) {
            if (auto name = fs::FindByInode(*root, dir, ino); name && *name) {
                done.outcome.path = dir.empty() ? **name : dir + "/" + **name;
                done.outcome.renamed = **name != plan->finalName;
            }
        }
    }
    config_.log.Logf("tus: {} was filed as {} before the last stop", info.ID, done.outcome.path);
    Record(config_.log, outcomes_, info.ID, done);
}

Result<session::Claims> claimsFromHook(const session::Sessions& sessions, const tus::UploadEvent& event) {
    if (event.Request.Session.empty()) return auth::CurrentUser(sessions, {});
    const std::string cookie = std::string(session::kCookieName) + "=" + event.Request.Session;
    return auth::CurrentUser(sessions, {cookie});
}

std::optional<tus::Refusal> Filer::CheckCreation(const tus::UploadInfo& upload) const {
    // Nothing of a user without a folder could ever be filed, so nothing of theirs is kept.
    if (auto root = UserFolder(config_, upload.Owner); std::holds_alternative<Skip>(root)) {
        config_.log.Logf("{} (creation refused)", std::get<Skip>(root).log);
        return tus::Refusal{403, std::get<Skip>(root).message};
    }
    if (upload.IsPartial) return std::nullopt;
    auto planned = PlanFiling(config_, upload.Owner, upload);
    if (auto* skip = std::get_if<Skip>(&planned)) {
        config_.log.Logf("{} (creation refused)", skip->log);
        return tus::Refusal{400, skip->message};
    }
    return std::nullopt;
}

std::thread completionProcessor(tus::CompletionQueue& queue, const Filer& filer) {
    return std::thread([&queue, &filer] {
        // Plenty for the filings of one flush; few enough that a stuck disk soon holds
        // the completing requests back. The gap delays no file, only the "filed" record.
        FolderFlusher flusher(256, std::chrono::milliseconds{10});
        while (auto event = queue.Take()) filer.Process(*event, &flusher);
    });
}

}  // namespace vandrel::filing

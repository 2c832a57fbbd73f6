#include "tus/sweeper.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

namespace vandrel::tus {

namespace {

constexpr std::string_view kInfoSuffix = ".info";
constexpr std::string_view kTmpSuffix = ".tmp";

bool LooksLikeID(std::string_view name) {
    return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The store directory's files by upload ID: the ID alone and the ID with any suffix.
// Half-written copies (".tmp") are loose whatever else the upload has: nothing reads them
// again. Anything else is not the store's and stays.
struct Entries {
    std::map<std::string, std::vector<std::string>> uploads;
    std::vector<std::string> tmp;
};

Entries List(const std::string& dir) {
    Entries found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        const std::string_view id = name.substr(0, name.find('.'));
        if (!LooksLikeID(id)) continue;
        if (name.ends_with(kTmpSuffix)) found.tmp.emplace_back(name);
        else found.uploads[std::string(id)].emplace_back(name);
    }
    ::closedir(d);
    return found;
}

// Modification time of path, or -1 when it does not exist.
std::time_t ModTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

}  // namespace

std::time_t LastTouched(const Store& store, std::string_view id) {
    // Records are written once the upload is done with, later than its data.
    std::time_t touched = std::max(ModTime(store.DataPath(id)), ModTime(store.InfoPath(id)));
    for (const std::string& suffix : store.records())
        touched = std::max(touched, ModTime(store.RecordPath(id, suffix)));
    return touched;
}

std::time_t StaleFrom(std::time_t touched, std::chrono::seconds maxAge) {
    return touched + static_cast<std::time_t>(maxAge.count()) + 1;
}

std::chrono::seconds SweepPolicy::ShortestAge() const {
    if (expiry.count() <= 0) return filedRetention;
    if (filedRetention.count() <= 0) return expiry;
    return std::min(expiry, filedRetention);
}

std::chrono::seconds SweepPolicy::Interval() const {
    const std::chrono::seconds shortest = ShortestAge();
    if (shortest.count() <= 0) return std::chrono::seconds{0};
    return std::clamp(shortest / 10, std::chrono::seconds{1}, std::chrono::seconds{3600});
}

SweepReport Sweep(const Store& store, Locker& locker, const SweepPolicy& policy,
                  const std::function<void(const std::string&)>& log, UploadStates* states,
                  Reservations* reservations) {
    SweepReport report;
    const std::time_t now = std::time(nullptr);
    // By the rule that Upload-Expires tells clients.
    const auto stale = [now](std::time_t touched, std::chrono::seconds age) {
        return touched >= 0 && now >= StaleFrom(touched, age);
    };
    const Entries entries = List(store.dir());
    const auto path = [&](const std::string& name) { return store.dir() + "/" + name; };

    const std::chrono::seconds looseAge = policy.ShortestAge();
    const auto removeLoose = [&](const std::string& name) {
        if (::unlink(path(name).c_str()) == 0) {
            ++report.removedLoose;
            log("tus: removed loose file " + name);
        }
    };
    for (const std::string& name : entries.tmp) {
        if (looseAge.count() <= 0) break;
        const std::string id = name.substr(0, name.find('.'));
        auto lock = locker.Acquire(id);
        if (!lock) continue;
        if (stale(ModTime(path(name)), looseAge)) removeLoose(name);
    }

    for (const auto& [id, files] : entries.uploads) {
        // A request working on the upload holds its ID; leave it alone.
        auto lock = locker.Acquire(id);
        if (!lock) continue;
        if (states != nullptr) states->Forget(id);
        const std::string data = store.DataPath(id);
        const std::string info = store.InfoPath(id);
        const bool hasInfo = ModTime(info) >= 0;
        if (!hasInfo) {
            // The info file may come after the listing; the files are then an upload's.
            if (looseAge.count() <= 0) continue;
            for (const std::string& name : files)
                if (stale(ModTime(path(name)), looseAge) && ModTime(info) < 0) removeLoose(name);
            continue;
        }
        const bool hasData = ModTime(data) >= 0;
        const std::chrono::seconds age = hasData ? policy.expiry : policy.ShortestAge();
        if (age.count() <= 0) continue;
        // Records are written after the data (the outcome once the upload is filed), so the
        // latest of all the upload's files says when it was last touched (for an upload
        // with its data, the same as LastTouched).
        std::time_t touched = -1;
        for (const std::string& name : files) touched = std::max(touched, ModTime(path(name)));
        if (!stale(touched, age)) continue;
        // The info file goes first: without it, nothing finds the upload again, and a file
        // the removal cut short is loose.
        // Named, not captured as bindings: clang (the fuzz build) cannot capture those.
        const std::string& uploadId = id;
        const auto& uploadFiles = files;
        const auto removeTheRest = [&] {
            for (const std::string& name : uploadFiles)
                if (name != uploadId + std::string(kInfoSuffix)) ::unlink(path(name).c_str());
        };
        if (!hasData) {
            if (::unlink(info.c_str()) == 0) {
                removeTheRest();
                ++report.removedLeftovers;
                log("tus: removed the info file of filed upload " + id);
            }
            continue;
        }
        auto upload = store.Load(id);
        if (!upload && upload.error().code == Code::NotFound) {
            // An info file that a power cut left empty: nothing can load the upload again.
            if (::unlink(info.c_str()) == 0) {
                removeTheRest();
                if (reservations != nullptr) reservations->Release(id);
                ++report.removedUploads;
                log("tus: removed stale upload " + id);
            }
            continue;
        }
        if (!upload || !store.Terminate(*upload)) continue;
        removeTheRest();
        if (reservations != nullptr) reservations->Release(id);
        const bool complete = !upload->SizeIsDeferred && upload->Offset == upload->Size;
        if (complete) {
            ++report.removedUnfiled;
            log("tus: removed unfiled upload " + id);
        } else {
            ++report.removedUploads;
            log("tus: removed stale upload " + id);
        }
    }
    return report;
}

}  // namespace vandrel::tus

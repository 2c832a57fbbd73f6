#include "tus/sweeper.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace vandrel::tus {

namespace {

constexpr std::string_view kInfoSuffix = ".info";
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::string_view kOutcomeSuffix = ".outcome";

// What the store directory holds that the sweep may remove: the IDs with an info file,
// and loose files: a data file or an outcome record whose info file is gone (a power cut
// soon after the creation, which flushes nothing, or a crash in the middle of a removal
// may leave one) and the half-written copies that a crash in the middle of replacing an
// info file or an outcome record leaves.
struct Entries {
    std::vector<std::string> infoIds;
    std::vector<std::string> loose;
};

bool LooksLikeID(std::string_view name) {
    return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Entries List(const std::string& dir) {
    Entries found;
    std::vector<std::string> orphans;  // loose unless an info file names their ID
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > kInfoSuffix.size() && name.ends_with(kInfoSuffix))
            found.infoIds.emplace_back(name.substr(0, name.size() - kInfoSuffix.size()));
        else if (name.ends_with(kTmpSuffix) && LooksLikeID(name.substr(0, name.find('.'))))
            found.loose.emplace_back(name);
        else if (LooksLikeID(name) ||
                 (name.ends_with(kOutcomeSuffix) && LooksLikeID(name.substr(0, name.size() - kOutcomeSuffix.size()))))
            orphans.emplace_back(name);
    }
    ::closedir(d);
    std::sort(found.infoIds.begin(), found.infoIds.end());
    for (std::string& name : orphans)
        if (!std::binary_search(found.infoIds.begin(), found.infoIds.end(), name.substr(0, name.find('.'))))
            found.loose.push_back(std::move(name));
    return found;
}

// Modification time of path, or -1 when it does not exist.
std::time_t ModTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

}  // namespace

std::time_t LastTouched(const Store& store, std::string_view id) {
    // The outcome record is written when the upload is filed, later than its data.
    return std::max({ModTime(store.DataPath(id)), ModTime(store.InfoPath(id)), ModTime(store.OutcomePath(id))});
}

std::time_t StaleFrom(std::time_t touched, std::chrono::seconds maxAge) {
    return touched + static_cast<std::time_t>(maxAge.count()) + 1;
}

SweepReport Sweep(const Store& store, Locker& locker, std::chrono::seconds maxAge,
                  const std::function<void(const std::string&)>& log, UploadStates* states) {
    SweepReport report;
    const std::time_t now = std::time(nullptr);
    const Entries entries = List(store.dir());
    for (const std::string& name : entries.loose) {
        const std::string id = name.substr(0, name.find('.'));
        auto lock = locker.Acquire(id);
        if (!lock) continue;
        if (states != nullptr) states->Forget(id);
        const std::string path = store.dir() + "/" + name;
        const std::time_t touched = ModTime(path);
        if (touched < 0 || now < StaleFrom(touched, maxAge)) continue;
        // The info file may have come since the listing; the file is then an upload's.
        if (!name.ends_with(kTmpSuffix) && ModTime(store.InfoPath(id)) >= 0) continue;
        if (::unlink(path.c_str()) == 0) {
            ++report.removedLoose;
            log("tus: removed loose file " + name);
        }
    }
    for (const std::string& id : entries.infoIds) {
        // A request working on the upload holds its ID; leave it alone.
        auto lock = locker.Acquire(id);
        if (!lock) continue;
        if (states != nullptr) states->Forget(id);
        const std::string data = store.DataPath(id);
        const std::string info = store.InfoPath(id);
        const std::string outcome = store.OutcomePath(id);
        const std::time_t touched = LastTouched(store, id);
        if (touched < 0 || now < StaleFrom(touched, maxAge)) continue;
        if (ModTime(data) < 0) {
            if (::unlink(info.c_str()) == 0) {
                ::unlink(outcome.c_str());
                ++report.removedLeftovers;
                log("tus: removed the info file of filed upload " + id);
            }
            continue;
        }
        auto upload = store.Load(id);
        if (!upload && upload.error().notFound) {
            // An info file that a power cut left empty: nothing can load the upload again.
            if (::unlink(info.c_str()) == 0) {
                ::unlink(data.c_str());
                ::unlink(outcome.c_str());
                ++report.removedUploads;
                log("tus: removed stale upload " + id);
            }
            continue;
        }
        if (!upload || !store.Terminate(*upload)) continue;  // the outcome record goes with it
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

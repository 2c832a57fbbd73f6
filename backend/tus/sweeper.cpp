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

std::vector<std::string> InfoIds(const std::string& dir) {
    std::vector<std::string> ids;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ids;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > kInfoSuffix.size() && name.ends_with(kInfoSuffix))
            ids.emplace_back(name.substr(0, name.size() - kInfoSuffix.size()));
    }
    ::closedir(d);
    return ids;
}

// Modification time of path, or -1 when it does not exist.
std::time_t ModTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

}  // namespace

SweepReport Sweep(const Store& store, Locker& locker, std::chrono::seconds maxAge,
                  const std::function<void(const std::string&)>& log) {
    SweepReport report;
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(maxAge.count());
    for (const std::string& id : InfoIds(store.dir())) {
        // A request working on the upload holds its ID; leave it alone.
        auto lock = locker.Acquire(id);
        if (!lock) continue;
        const std::string data = store.DataPath(id);
        const std::string info = store.InfoPath(id);
        const std::string outcome = store.OutcomePath(id);
        // The outcome record is written when the upload is filed, later than its data.
        const std::time_t touched = std::max({ModTime(data), ModTime(info), ModTime(outcome)});
        if (touched < 0 || touched >= cutoff) continue;
        if (ModTime(data) < 0) {
            if (::unlink(info.c_str()) == 0) {
                ::unlink(outcome.c_str());
                ++report.removedLeftovers;
                log("tus: removed the info file of filed upload " + id);
            }
            continue;
        }
        auto upload = store.Load(id);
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

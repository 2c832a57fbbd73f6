#include "tus/sweeper.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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
        const std::time_t dataTime = ModTime(data);
        if (dataTime < 0) {
            if (const std::time_t t = ModTime(info); t >= 0 && t < cutoff && ::unlink(info.c_str()) == 0) {
                ::unlink(store.OutcomePath(id).c_str());  // the record goes with the upload it tells of
                ++report.removedLeftovers;
                log("tus: removed the info file of filed upload " + id);
            }
            continue;
        }
        if (dataTime >= cutoff) continue;
        auto upload = store.Load(id);
        if (!upload) continue;
        const bool complete = !upload->SizeIsDeferred && upload->Offset == upload->Size;
        if (complete) continue;
        if (store.Terminate(*upload)) {
            ++report.removedUploads;
            log("tus: removed stale upload " + id);
        }
    }
    return report;
}

}  // namespace vandrel::tus

#include "internal/fs/ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/syserr/syserr.hpp"

namespace vandrel::fs {

namespace {

bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Error Fail(std::string_view op, const std::string& path, int err) {
    return Error{syserr::Text(op, path, err), err == ENOENT};
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
    if (HasNul(dir)) return Fail("open", dir, EINVAL);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail("open", dir, errno);
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return Fail("readdirent", dir, err);
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry{std::string(name), e->d_type == DT_DIR};
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            entry.isDir = ::lstat(Join(dir, entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

Result<FileInfo> Lstat(const std::string& path) {
    if (HasNul(path)) return Fail("lstat", path, EINVAL);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail("lstat", path, errno);
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    info.size = info.isDir ? 0 : static_cast<std::int64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return info;
}

Result<void> MkdirAll(const std::string& dir, unsigned mode) {
    if (HasNul(dir)) return Fail("mkdir", dir, EINVAL);
    // The kernel takes no longer path, and the walk below makes each prefix in turn.
    if (dir.size() >= 4096) return Fail("mkdir", dir, ENAMETOOLONG);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Result<void>{} : Fail("mkdir", dir, ENOTDIR);
    // One element at a time from the top, so that no depth costs a stack frame.
    int err = 0;
    std::string prefix;
    prefix.reserve(dir.size());
    for (std::size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || (dir[i] == '/' && i > 0 && dir[i - 1] != '/')) {
            if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) err = errno;
        }
        if (i < dir.size()) prefix += dir[i];
    }
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir", dir, err != 0 ? err : ENOTDIR);
}

Result<void> RenameNoReplace(const std::string& src, const std::string& dst) {
    const auto fail = [&](int err) { return Error{syserr::LinkText("rename", src, dst, err), err == ENOENT}; };
    if (HasNul(src) || HasNul(dst)) return fail(EINVAL);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace flag: check first, then rename.
        struct stat st {};
        if (::lstat(dst.c_str(), &st) == 0) return fail(EEXIST);
        if (::rename(src.c_str(), dst.c_str()) == 0) return {};
        err = errno;
    }
    return fail(err);
}

Result<void> Remove(const std::string& path) {
    if (HasNul(path)) return Fail("remove", path, EINVAL);
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    // Report rmdir's reason unless the path was no directory at all.
    if (errno != ENOTDIR) err = errno;
    return Fail("remove", path, err);
}

Result<void> RemoveAll(const std::string& path) {
    if (HasNul(path)) return Fail("unlinkat", path, EINVAL);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    const int unlinkErr = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Result<void>{} : Fail("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) return Fail("unlinkat", path, unlinkErr);
    Result<void> first;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        first = Fail("openfdat", path, errno);
    } else {
        DIR* d = ::fdopendir(fd);
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(d);
        for (const auto& name : names) {
            auto r = RemoveAll(Join(path, name));
            if (!r && first) first = r;
        }
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first) first = Fail("unlinkat", path, errno);
    return first;
}

}  // namespace vandrel::fs

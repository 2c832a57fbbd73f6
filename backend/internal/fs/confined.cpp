#include "internal/fs/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "internal/fs/fs.hpp"
#include "internal/sys/sys.hpp"
#include "internal/syserr/syserr.hpp"

namespace vandrel::fs {

namespace {

// Neither ".." nor a link may leave the starting directory; magic links of /proc (which
// lead anywhere) are never followed.
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

using UniqueFd = sys::Fd;

bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// A clean relative path as SafeJoin leaves it below its root: no leading "/", no empty,
// "." or ".." element. Anything else is refused as leading out.
bool IsCleanRel(std::string_view rel) {
    if (rel.empty()) return true;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = std::min(rel.find('/', pos), rel.size());
        const std::string_view elem = rel.substr(pos, end - pos);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (end == rel.size()) return true;
        pos = end + 1;
    }
}

Error Fail(std::string_view op, const std::string& path, int err) { return syserr::Failure(op, path, err); }

// For the failures of a path's resolution: EXDEV is what openat2 says when the path
// would lead out.
Error ResolveFail(std::string_view op, const std::string& path, int err) {
    return err == EXDEV ? Escaped() : Fail(op, path, err);
}

// openat2, giving the descriptor or -errno. It asks to be retried (EAGAIN) when a rename
// elsewhere raced with a ".." that a link brought in.
int Openat2(int dirfd, const std::string& path, std::uint64_t flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno == EAGAIN || errno == EINTR) && tries < 64) continue;
        return -errno;
    }
}

// rel (clean, "" for dirfd itself) opened beneath dirfd.
int OpenBeneath(int dirfd, std::string_view rel, std::uint64_t flags) {
    return Openat2(dirfd, rel.empty() ? std::string(".") : std::string(rel), flags, kBeneath);
}

std::pair<std::string_view, std::string_view> SplitLast(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Opens rel beneath rootfd as a directory, making what is missing, one element at a time
// so that no recursion and no copy per level is needed. Each element is opened from the
// one before without following links; an element that is a link is resolved again from
// rootfd, beneath which it must stay. Nothing is made through a link, dangling or not.
// Gives the descriptor, or -errno with *failedEnd the end of the element that failed.
int MakeDirsFd(int rootfd, std::string_view rel, DirMode mode, std::size_t* failedEnd) {
    *failedEnd = 0;
    // Bounds the depth too, whoever the path came from.
    if (rel.size() >= kPathMax) return -ENAMETOOLONG;
    // Most of the time the folder is there already.
    const int whole = OpenBeneath(rootfd, rel, O_PATH | O_DIRECTORY);
    if (whole >= 0 || whole == -EXDEV || rel.empty()) return whole;

    UniqueFd cur(OpenBeneath(rootfd, "", O_PATH | O_DIRECTORY));
    if (!cur.ok()) return cur.get();
    std::size_t pos = 0;
    while (pos < rel.size()) {
        const std::size_t end = std::min(rel.find('/', pos), rel.size());
        const std::string elem(rel.substr(pos, end - pos));
        *failedEnd = end;
        int next = -ENOENT;
        for (int attempt = 0; attempt < 2; ++attempt) {
            next = Openat2(cur.get(), elem, O_PATH | O_DIRECTORY, kBeneath | RESOLVE_NO_SYMLINKS);
            if (next == -ELOOP) next = OpenBeneath(rootfd, rel.substr(0, end), O_PATH | O_DIRECTORY);
            if (next != -ENOENT || attempt == 1) break;
            // An exact mode is set on the new folder before anyone else may use it.
            if (::mkdirat(cur.get(), elem.c_str(), mode.exact ? 0700 : mode.bits) != 0) {
                if (errno == EEXIST) continue;  // made meanwhile, or a link: look again
                return -errno;
            }
            if (!mode.exact) continue;
            next = ::openat(cur.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return -errno;
            if (::fchmod(next, mode.bits) != 0) {
                const int err = errno;
                ::close(next);
                return -err;
            }
            break;
        }
        if (next < 0) return next;
        cur.reset(next);
        pos = end + 1;
    }
    return cur.release();
}

// The user root's descriptor (see OpenUserRoot), or -errno; -EXDEV when it would lie
// outside the media root.
int OpenUserRootFd(const std::string& mediaRoot, const std::string& userRoot, const DirMode* create) {
    if (HasNul(userRoot) || HasNul(mediaRoot)) return -EINVAL;
    const auto rel = Below(mediaRoot, userRoot);
    if (!rel || !IsCleanRel(*rel)) return -EXDEV;
    UniqueFd media(::open(mediaRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!media.ok()) return -errno;
    std::size_t failedEnd = 0;
    return create != nullptr ? MakeDirsFd(media.get(), *rel, *create, &failedEnd)
                             : OpenBeneath(media.get(), *rel, O_PATH | O_DIRECTORY);
}

// renameat2 that never replaces, also on a file system without RENAME_NOREPLACE (checked
// first there, then renamed). Gives 0 or errno.
int RenameNoReplaceAt(int srcDir, const char* src, int dstDir, const char* dst) {
    if (::renameat2(srcDir, src, dstDir, dst, RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        struct stat st {};
        if (::fstatat(dstDir, dst, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (::renameat(srcDir, src, dstDir, dst) == 0) return 0;
        err = errno;
    }
    return err;
}

FileInfo InfoOf(const struct stat& st) {
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    info.size = info.isDir ? 0 : static_cast<std::int64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return info;
}

// Removes name in parent and everything beneath it without following a link. However
// deep the tree, it holds three descriptors: it goes down into a folder by name and back
// up through "..", which must be the very folder it came from (a folder moved away
// meanwhile ends the removal instead of leading elsewhere). shown is the absolute path of
// name, for error texts.
Result<void> RemoveTree(int parent, const std::string& name, const std::string& shown) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    const int unlinkErr = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void>{} : Fail("lstat", shown, errno);
    if (!S_ISDIR(st.st_mode)) return Fail("unlinkat", shown, unlinkErr);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};

    struct Level {
        std::string name;
        dev_t dev;
        ino_t ino;
        std::set<std::string> kept;  // entries that could not be removed: not tried again
    };
    std::vector<Level> levels;
    std::optional<Error> first;
    const auto pathOf = [&](std::string_view child) {
        std::string p = shown;
        for (std::size_t i = 1; i < levels.size(); ++i) p += "/" + levels[i].name;
        if (!child.empty()) p += "/" + std::string(child);
        return p;
    };
    const auto record = [&](std::string_view op, std::string_view child, int err) {
        if (!first) first = Fail(op, pathOf(child), err);
    };

    UniqueFd cur(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cur.ok()) return errno == ENOENT ? Result<void>{} : Fail("openfdat", shown, errno);
    if (::fstat(cur.get(), &st) != 0) return Fail("openfdat", shown, errno);
    levels.push_back(Level{name, st.st_dev, st.st_ino, {}});

    while (!levels.empty()) {
        bool descended = false;
        // A stream of its own: its offset is not shared with cur.
        const int streamFd = ::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = streamFd < 0 ? nullptr : ::fdopendir(streamFd);
        if (d == nullptr) {
            if (streamFd >= 0) ::close(streamFd);
            record("openfdat", "", errno);
        }
        while (d != nullptr) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (e == nullptr) {
                if (errno != 0) record("readdirent", "", errno);
                break;
            }
            const std::string child = e->d_name;
            Level& here = levels.back();
            if (child == "." || child == ".." || here.kept.contains(child)) continue;
            if (::unlinkat(cur.get(), child.c_str(), 0) == 0 || errno == ENOENT) continue;
            const int err = errno;
            struct stat cst {};
            if (::fstatat(cur.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(cst.st_mode)) {
                record("unlinkat", child, err);
                here.kept.insert(child);
                continue;
            }
            if (::unlinkat(cur.get(), child.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
            if (errno != ENOTEMPTY && errno != EEXIST) {
                record("unlinkat", child, errno);
                here.kept.insert(child);
                continue;
            }
            const int down = ::openat(cur.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (down < 0 || ::fstat(down, &cst) != 0) {
                if (down >= 0) ::close(down);
                if (errno != ENOENT) {
                    record("openfdat", child, errno);
                    here.kept.insert(child);
                }
                continue;
            }
            levels.push_back(Level{child, cst.st_dev, cst.st_ino, {}});
            cur.reset(down);
            descended = true;
            break;
        }
        if (d != nullptr) ::closedir(d);
        if (descended) continue;

        // Nothing more can go from this folder: back up and remove it.
        const std::string done = levels.back().name;
        levels.pop_back();
        if (levels.empty()) break;
        UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up.ok() || ::fstat(up.get(), &st) != 0 || st.st_dev != levels.back().dev ||
            st.st_ino != levels.back().ino) {
            record("openfdat", "", up.ok() ? ESTALE : errno);
            return *first;
        }
        cur.reset(up.release());
        if (::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            record("unlinkat", done, errno);
            levels.back().kept.insert(done);
        }
    }
    cur.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (!first) first = Fail("unlinkat", shown, errno);
    }
    if (first) return *first;
    return {};
}

}  // namespace

std::optional<std::string_view> Below(std::string_view root, std::string_view path) {
    if (path == root) return std::string_view();
    if (root == "/") {
        if (path.starts_with('/')) return path.substr(1);
        return std::nullopt;
    }
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return std::nullopt;
}

Result<void> CheckPathLimits(std::string_view path) {
    if (path.size() >= kPathMax) return TooLargeError(syserr::Reason(ENAMETOOLONG));
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        if (end - pos > kNameMax) return TooLargeError(syserr::Reason(ENAMETOOLONG));
        pos = end + 1;
    }
    return {};
}

Dir& Dir::operator=(Dir&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

Dir::~Dir() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Dir::PathOf(std::string_view rel) const {
    if (rel.empty()) return path_;
    std::string p = path_;
    if (!p.ends_with('/')) p += '/';
    p += rel;
    return p;
}

Result<Dir> OpenUserRoot(const std::string& mediaRoot, const std::string& userRoot, const DirMode* create) {
    const int fd = OpenUserRootFd(mediaRoot, userRoot, create);
    if (fd < 0) return ResolveFail("open", userRoot, -fd);
    return Dir(fd, userRoot);
}

namespace {

// rel beneath root opened for reading its entries; errors name it as shown.
Result<DIR*> OpenDirStream(const Dir& root, std::string_view rel, const std::string& shown) {
    if (HasNul(rel)) return Fail("open", shown, EINVAL);
    if (!IsCleanRel(rel)) return Escaped();
    const int fd = OpenBeneath(root.fd(), rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return ResolveFail("open", shown, -fd);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        return Fail("open", shown, err);
    }
    return d;
}

}  // namespace

Result<std::optional<std::string>> FindByInode(const Dir& root, std::string_view rel, std::uint64_t inode) {
    const std::string shown = root.PathOf(rel);
    Result<DIR*> opened = OpenDirStream(root, rel, shown);
    if (!opened) return opened.error();
    DIR* d = *opened;
    std::optional<std::string> found;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return Fail("readdirent", shown, err);
            return found;
        }
        // A folder entry's inode number is the file's on the same file system; a mount
        // point's is not, and a regular file is never one.
        if (e->d_ino != inode || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_ino == inode) {
            found = e->d_name;
            ::closedir(d);
            return found;
        }
    }
}

Result<Listing> List(const Dir& root, std::string_view rel) {
    const std::string shown = root.PathOf(rel);
    Result<DIR*> opened = OpenDirStream(root, rel, shown);
    if (!opened) return opened.error();
    DIR* d = *opened;
    // Names go into one buffer as they come; each entry keeps where its name starts
    // (in name's data) until the buffer stops growing.
    Listing out;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return Fail("readdirent", shown, err);
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        ListedEntry entry;
        entry.isDir = e->d_type == DT_DIR;
        struct stat st {};
        // An entry that vanished since the directory was read is still listed.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.info = InfoOf(st);
            if (e->d_type == DT_UNKNOWN) entry.isDir = S_ISDIR(st.st_mode);
        }
        spans.emplace_back(out.names.size(), name.size());
        out.names.insert(out.names.end(), name.begin(), name.end());
        out.entries.push_back(entry);
    }
    for (std::size_t i = 0; i < spans.size(); ++i)
        out.entries[i].name = std::string_view(out.names.data() + spans[i].first, spans[i].second);
    std::sort(out.entries.begin(), out.entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    return out;
}

Result<Dir> MakeDirs(const Dir& root, std::string_view rel, DirMode mode) {
    if (HasNul(rel)) return Fail("mkdir", root.PathOf(rel), EINVAL);
    if (!IsCleanRel(rel)) return Escaped();
    std::size_t failedEnd = 0;
    const int fd = MakeDirsFd(root.fd(), rel, mode, &failedEnd);
    if (fd < 0) return ResolveFail("mkdir", root.PathOf(rel.substr(0, failedEnd ? failedEnd : rel.size())), -fd);
    return Dir(fd, root.PathOf(rel));
}

Result<void> Rename(const Dir& root, std::string_view from, std::string_view to, DirMode mode) {
    const std::string src = root.PathOf(from);
    const std::string dst = root.PathOf(to);
    const auto fail = [&](int err) { return syserr::LinkFailure("rename", src, dst, err); };
    if (HasNul(from) || HasNul(to)) return fail(EINVAL);
    if (!IsCleanRel(from) || !IsCleanRel(to)) return Escaped();
    if (from.empty()) return fail(EINVAL);  // the root itself does not move
    if (to.empty()) return fail(EEXIST);    // and is always in the way
    const auto [srcParentRel, srcName] = SplitLast(from);
    const auto [dstParentRel, dstName] = SplitLast(to);
    // The source's folder first: a refusal must not have made the destination's folders.
    UniqueFd srcParent(OpenBeneath(root.fd(), srcParentRel, O_PATH | O_DIRECTORY));
    if (srcParent.get() == -EXDEV) return Escaped();
    std::size_t failedEnd = 0;
    UniqueFd dstParent(MakeDirsFd(root.fd(), dstParentRel, mode, &failedEnd));
    if (dstParent.get() == -EXDEV) return Escaped();
    if (!dstParent.ok()) return fail(-dstParent.get());
    if (!srcParent.ok()) return fail(-srcParent.get());
    const int err =
        RenameNoReplaceAt(srcParent.get(), std::string(srcName).c_str(), dstParent.get(), std::string(dstName).c_str());
    if (err != 0) return fail(err);
    return {};
}

Result<void> Remove(const Dir& root, std::string_view rel) {
    const std::string shown = root.PathOf(rel);
    if (HasNul(rel)) return Fail("remove", shown, EINVAL);
    if (!IsCleanRel(rel)) return Escaped();
    if (rel.empty()) return Fail("remove", shown, EBUSY);
    const auto [parentRel, nameView] = SplitLast(rel);
    const std::string name(nameView);
    UniqueFd parent(OpenBeneath(root.fd(), parentRel, O_PATH | O_DIRECTORY));
    if (!parent.ok()) return ResolveFail("remove", shown, -parent.get());
    if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return {};
    int err = errno;
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
    // Report rmdir's reason unless the entry was no directory at all.
    if (errno != ENOTDIR) err = errno;
    return Fail("remove", shown, err);
}

Result<void> RemoveAll(const Dir& root, std::string_view rel) {
    const std::string shown = root.PathOf(rel);
    if (HasNul(rel)) return Fail("unlinkat", shown, EINVAL);
    if (!IsCleanRel(rel)) return Escaped();
    if (rel.empty()) return Fail("unlinkat", shown, EBUSY);
    const auto [parentRel, name] = SplitLast(rel);
    UniqueFd parent(OpenBeneath(root.fd(), parentRel, O_PATH | O_DIRECTORY));
    if (parent.get() == -ENOENT) return {};
    if (!parent.ok()) return ResolveFail("unlinkat", shown, -parent.get());
    return RemoveTree(parent.get(), std::string(name), shown);
}

Result<std::string> FileInto(const std::string& mediaRoot, const std::string& userRoot, std::string_view rel,
                             const std::string& src, const std::function<std::string(int)>& names, int tries,
                             DirMode dirMode, std::optional<unsigned> fileMode, sys::Fd* toFlush) {
    const auto relOf = [&](const std::string& name) { return rel.empty() ? name : std::string(rel) + "/" + name; };
    const Dir shown(-1, userRoot);  // names paths in error texts only
    std::string name = names(1);
    std::string target = shown.PathOf(relOf(name));
    const auto fail = [&](int err) { return syserr::LinkFailure("rename", src, target, err); };
    if (HasNul(src) || HasNul(rel) || HasNul(name) || name.find('/') != std::string::npos) return fail(EINVAL);
    if (!IsCleanRel(rel)) return Escaped();
    if (!CheckPathLimits(relOf(name))) return fail(ENAMETOOLONG);

    const UniqueFd root(OpenUserRootFd(mediaRoot, userRoot, &dirMode));
    if (root.get() == -EXDEV) return Escaped();
    if (!root.ok()) return fail(-root.get());
    std::size_t failedEnd = 0;
    const UniqueFd dir(MakeDirsFd(root.get(), rel, dirMode, &failedEnd));
    if (dir.get() == -EXDEV) return Escaped();
    if (!dir.ok()) return fail(-dir.get());

    if (fileMode) {
        // Set on the store's file before it shows in the library; the service owns it.
        UniqueFd file(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.ok()) return fail(errno);
        if (::fchmod(file.get(), *fileMode) != 0) return fail(errno);
    }
    for (int n = 1;; ++n) {
        const int err = RenameNoReplaceAt(AT_FDCWD, src.c_str(), dir.get(), name.c_str());
        if (err == 0) break;
        // Only a file in the way gets a new name; a folder there is a failure.
        struct stat st {};
        if (err != EEXIST || n >= tries || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(st.st_mode)) {
            return fail(err);
        }
        name = names(n + 1);
        target = shown.PathOf(relOf(name));
        if (HasNul(name) || name.find('/') != std::string::npos) return fail(EINVAL);
    }
    // The move is to survive a power cut.
    UniqueFd sync(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (toFlush != nullptr) *toFlush = std::move(sync);
    else if (sync.ok()) (void)::fsync(sync.get());
    return relOf(name);
}

namespace {

// Whether the two open files hold the same size bytes; a read that fails counts as a
// difference.
bool SameBytes(int a, int b, std::int64_t size) {
    constexpr std::size_t kChunk = 64 << 10;
    std::vector<char> bufA(kChunk), bufB(kChunk);
    for (std::int64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - at));
        const auto fill = [&](int fd, std::vector<char>& buf) {
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(fd, buf.data() + got, want - got, at + static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
            return true;
        };
        if (!fill(a, bufA) || !fill(b, bufB) || std::memcmp(bufA.data(), bufB.data(), want) != 0) return false;
        at += static_cast<std::int64_t>(want);
    }
    return true;
}

}  // namespace

Result<std::optional<std::string>> FindIdentical(const std::string& mediaRoot, const std::string& userRoot,
                                                 std::string_view rel, const std::string& src,
                                                 const std::function<bool(std::string_view name)>& matches) {
    if (HasNul(src)) return Fail("open", src, EINVAL);
    const UniqueFd source(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source.ok()) return Fail("open", src, errno);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return Fail("open", src, errno);
    if (!S_ISREG(st.st_mode)) return Fail("open", src, ENXIO);

    const int rootFd = OpenUserRootFd(mediaRoot, userRoot, nullptr);
    if (rootFd == -ENOENT) return std::optional<std::string>();
    if (rootFd < 0) return ResolveFail("open", userRoot, -rootFd);
    const Dir root(rootFd, userRoot);
    const std::string shown = root.PathOf(rel);
    Result<DIR*> opened = OpenDirStream(root, rel, shown);
    if (!opened && opened.error().code == Code::NotFound) return std::optional<std::string>();
    if (!opened) return opened.error();
    DIR* d = *opened;
    // Only the names that matches accepts are looked at: a filing into a folder of
    // thousands of photos reads the folder's names, not the attributes of each file.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            if (err == 0) break;
            ::closedir(d);
            return Fail("readdirent", shown, err);
        }
        if (e->d_type == DT_DIR || !matches(e->d_name)) continue;
        names.emplace_back(e->d_name);
    }
    // The first in name order, as a listing shows them.
    std::sort(names.begin(), names.end());
    std::optional<std::string> found;
    for (const std::string& name : names) {
        // Never through a link, never into a FIFO or device.
        const UniqueFd other(OpenBeneath(::dirfd(d), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        struct stat ost {};
        if (!other.ok() || ::fstat(other.get(), &ost) != 0 || !S_ISREG(ost.st_mode) || ost.st_size != st.st_size)
            continue;
        if (SameBytes(source.get(), other.get(), st.st_size)) {
            found = name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

Result<void> WriteFileAt(const Dir& dir, std::string_view name, std::string_view data, unsigned mode) {
    const std::string shown = dir.PathOf(name);
    if (HasNul(name) || name.empty() || name.find('/') != std::string_view::npos) return Fail("open", shown, EINVAL);
    // Non-blocking, so that a FIFO in the file's place cannot hold the thread until it has
    // a reader; it, or a device, is then refused.
    UniqueFd fd(
        sys::KeepFileOrFolder(::openat(dir.fd(), std::string(name).c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode),
                              0));
    if (!fd.ok()) return Fail("open", shown, errno);
    if (auto written = sys::WriteAll(fd.get(), data, shown); !written) return written;
    return fd.Close(shown);
}

}  // namespace vandrel::fs

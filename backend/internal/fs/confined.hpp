#pragma once
// File-system operations on a user's behalf, confined on disk to a directory: every path
// is resolved beneath that directory's descriptor (openat2 with RESOLVE_BENEATH), so that
// neither a ".." nor a symbolic link leads out of it, however the tree changes meanwhile.
// A link that stays inside is followed like any other path element; the last element of
// a path is never followed where the operation acts on the entry itself (rename, remove,
// the file information of a listing). An absolute link counts as leading out, and so
// does a relative one that climbs above the directory on its way, wherever it ends.
//
// Paths are relative to the directory and lexically clean (as SafeJoin leaves them below
// its root; "" names the directory itself). Error texts are those of ops.hpp and name the
// absolute path ("open /media/alice/x: no such file or directory"); a path that would lead
// out fails with Escaped() (fs.hpp), whose code is Escapes. Every call blocks: run it on
// the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fs/ops.hpp"
#include "internal/result/result.hpp"
#include "internal/sys/sys.hpp"

namespace vandrel::fs {

// The kernel's own limits: a whole path must fit PATH_MAX with its terminating NUL, and
// one element NAME_MAX.
inline constexpr std::size_t kPathMax = 4096;
inline constexpr std::size_t kNameMax = 255;

// Fails with the system's "file name too long" for a path of kPathMax bytes or more, or
// with an element of more than kNameMax bytes; depth is bounded through the length.
Result<void> CheckPathLimits(std::string_view path);

// The part of path below root ("" for root itself), when path is root or lies beneath
// it; both absolute and clean, as SafeJoin gives them.
std::optional<std::string_view> Below(std::string_view root, std::string_view path);

// Permission bits of the folders the service creates: reduced by the umask, or, when
// exact, applied as they are.
struct DirMode {
    unsigned bits = 0755;
    bool exact = false;
};

// An open directory, and the absolute path that error texts name it by. Closed with the
// object.
class Dir {
public:
    Dir() = default;
    Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    Dir& operator=(Dir&& o) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The absolute path of rel beneath this directory.
    std::string PathOf(std::string_view rel) const;

private:
    int fd_ = -1;
    std::string path_;
};

// Opens a user root: userRoot is mediaRoot itself or an absolute, clean path beneath it
// (what SafeJoin gives), and the part below mediaRoot is resolved beneath mediaRoot, so a
// link at the user root's place cannot lead out of the media root. mediaRoot itself is
// the operator's and is taken as it is. With create, missing folders on the way are made.
// A failure names userRoot: "open <userRoot>: <reason>".
Result<Dir> OpenUserRoot(const std::string& mediaRoot, const std::string& userRoot, const DirMode* create = nullptr);

struct ListedEntry {
    std::string_view name;  // in the Listing's own buffer
    bool isDir = false;     // the entry itself; a link to a directory is not one
    FileInfo info;          // zero when the entry's information could not be read
};

// A folder's entries, compact: every name in one buffer, so that a folder of a hundred
// thousand files costs a few bytes an entry beyond its names. Moving it keeps the names
// where they are (a vector's elements stay put when it moves; a short string's do not).
struct Listing {
    std::vector<char> names;
    std::vector<ListedEntry> entries;
};

// The entries of rel but "." and "..", sorted by name in byte order, with their file
// information (links not followed). "open <dir>: <reason>" when rel cannot be opened.
Result<Listing> List(const Dir& root, std::string_view rel);

// The name of the regular file in the folder rel whose inode number is inode, or nullopt.
// "open <dir>: <reason>" when rel cannot be opened.
Result<std::optional<std::string>> FindByInode(const Dir& root, std::string_view rel, std::uint64_t inode);

// Creates rel and every missing folder above it, iteratively, and gives rel opened.
// Fails with "mkdir <path>: <reason>" naming the element that could not be made.
Result<Dir> MakeDirs(const Dir& root, std::string_view rel, DirMode mode);

// Renames from to to within root without ever replacing what is at to ("file exists").
// The missing parent folders of to are made first (kept when the rename then fails).
// Fails with "rename <from> <to>: <reason>".
Result<void> Rename(const Dir& root, std::string_view from, std::string_view to, DirMode mode);

// Removes a file, a link or an empty folder: "remove <path>: <reason>".
Result<void> Remove(const Dir& root, std::string_view rel);

// Removes rel and everything beneath it without following links, with a few descriptors
// whatever the depth. A missing path counts as removed; it goes on past failures and
// reports the first. rel must not be empty.
Result<void> RemoveAll(const Dir& root, std::string_view rel);

// Files src, a path of the service's own (not resolved beneath anything), into the folder
// rel beneath the user root (both opened or made as above, with dirMode), under the
// first free one of names(1), names(2), ... names(tries): a name held by a file moves on
// to the next, anything else ends it. Nothing is ever replaced. With fileMode the file
// gets exactly those bits. Gives the path it got relative to the user root. Fails with
// "rename <src> <target>: <reason>" (target the absolute path of the name that
// failed), or with Escaped(). The folder's entries are flushed to disk afterwards;
// with toFlush the caller is given the folder, opened for a flush, to flush it itself.
Result<std::string> FileInto(const std::string& mediaRoot, const std::string& userRoot, std::string_view rel,
                             const std::string& src, const std::function<std::string(int)>& names, int tries,
                             DirMode dirMode, std::optional<unsigned> fileMode, sys::Fd* toFlush = nullptr);

// The name of a file in the folder rel beneath the user root (opened as above, never
// made) that holds the same bytes as src, a path of the service's own, among the names
// that matches accepts; nullopt when none does or the folder does not exist. Cheap: the
// folder's names are read, only those that matches accepts are opened, and only regular
// files of src's size are read, each up to its first difference. A candidate
// that cannot be read counts as different. Fails with "open <src>: <reason>", with
// "open <folder>: <reason>", or with Escaped().
Result<std::optional<std::string>> FindIdentical(const std::string& mediaRoot, const std::string& userRoot,
                                                 std::string_view rel, const std::string& src,
                                                 const std::function<bool(std::string_view name)>& matches);

// Creates or truncates name in dir (never through a link, never into a FIFO or device)
// with the given bits and writes data.
Result<void> WriteFileAt(const Dir& dir, std::string_view name, std::string_view data, unsigned mode);

}  // namespace vandrel::fs

#pragma once
// File-system operations with the error texts the service reports ("open /a/b: no such
// file or directory"). Every call blocks: run it on the blocking pool. A path holding a
// NUL byte is refused with "invalid argument" instead of being cut short on its way to
// the system.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.hpp"

namespace vandrel::fs {

struct DirEntry {
    std::string name;
    bool isDir = false;  // the entry itself; a link to a directory is not one
};

// Every entry but "." and "..", sorted by name in byte order.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

struct FileInfo {
    bool isDir = false;
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the epoch, rounded down
};

// File information without following a symbolic link.
Result<FileInfo> Lstat(const std::string& path);

// Creates dir and every missing parent with the given bits (reduced by the umask).
Result<void> MkdirAll(const std::string& dir, unsigned mode);

// Renames without ever replacing what is at dst: an existing file or directory there
// fails with "file exists".
Result<void> RenameNoReplace(const std::string& src, const std::string& dst);

// Removes a file, a link or an empty directory.
Result<void> Remove(const std::string& path);

// Removes path and everything beneath it without following links. A missing path counts
// as removed; it goes on past failures and reports the first.
Result<void> RemoveAll(const std::string& path);

}  // namespace vandrel::fs

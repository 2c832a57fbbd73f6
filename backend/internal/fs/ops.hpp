#pragma once
// File information by path, with the error texts the service reports ("lstat /a/b: no
// such file or directory"). It blocks: run it on the blocking pool. A path holding a NUL
// byte is refused with "invalid argument" instead of being cut short on its way to the
// system. Everything done on a user's behalf goes through confined.hpp instead.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::fs {

struct FileInfo {
    bool isDir = false;
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the epoch, rounded down
};

// File information without following a symbolic link.
Result<FileInfo> Lstat(const std::string& path);

}  // namespace vandrel::fs

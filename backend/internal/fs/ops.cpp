/*
 * Reads a path's metadata with lstat and turns failures into errors that name the operation and
 * the path.
 */
#include "internal/fs/ops.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/syserr/syserr.hpp"

namespace vandrel::fs {

namespace {

bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Error Fail(std::string_view op, const std::string& path, int err) { return syserr::Failure(op, path, err); }

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
    if (HasNul(path)) return Fail("lstat", path, EINVAL);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail("lstat", path, errno);
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    // What st_size holds for a folder depends on the file system, so 0 is reported.
    info.size = info.isDir ? 0 : static_cast<std::int64_t>(st.st_size);
    // tv_nsec is never negative, so dropping it rounds down even before 1970.
    info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return info;
}

}  // namespace vandrel::fs

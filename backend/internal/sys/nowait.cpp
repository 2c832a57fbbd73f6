#include "internal/sys/nowait.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/sys.hpp"

namespace vandrel::sys::nowait {

namespace {

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int Open(const std::string& path, int flags) {
    if ((flags & O_CREAT) || (flags & O_TRUNC) || (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EINVAL;
        return -1;
    }
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that a FIFO or a device in the file's place cannot hold the
    // caller until its other end opens (see KeepFileOrFolder). An O_PATH descriptor
    // opens nothing, and openat2 takes no other flags with it.
    const bool opensFile = !(flags & O_PATH);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (opensFile ? O_NONBLOCK : 0));
    how.resolve = RESOLVE_CACHED;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) {
        // A kernel without openat2 or RESOLVE_CACHED cannot promise anything: wait, elsewhere.
        if (errno == ENOSYS || errno == E2BIG) errno = EAGAIN;
        return -1;
    }
    // Only files and folders: a FIFO or device could hold a later read or write.
    return opensFile ? KeepFileOrFolder(static_cast<int>(fd), flags) : static_cast<int>(fd);
}

FileText ReadSmallFile(const std::string& path, std::size_t max) {
    FileText out;
    Fd fd{Open(path, O_RDONLY | O_NOATIME | O_NOFOLLOW)};
    if (fd.fd < 0) {
        // Not the file's owner: without O_NOATIME the read could start a journal write.
        out.err = errno == EPERM ? EAGAIN : errno;
        return out;
    }
    // Read in pieces, so that a small file costs a small buffer whatever max is.
    char buf[8192];
    for (;;) {
        iovec iov{buf, sizeof buf};
        const ssize_t n = ::preadv2(fd.fd, &iov, 1, static_cast<off_t>(out.text.size()), RWF_NOWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // RWF_NOWAIT unknown to the kernel or the file system: no promise either.
            out.err = errno == EOPNOTSUPP || errno == EINVAL ? EAGAIN : errno;
            out.text.clear();
            return out;
        }
        if (n == 0) return out;
        if (out.text.size() + static_cast<std::size_t>(n) > max) {
            out.err = EFBIG;
            out.text.clear();
            return out;
        }
        out.text.append(buf, static_cast<std::size_t>(n));
    }
}

FileSize SizeOf(const std::string& path) {
    FileSize out;
    Fd fd{Open(path, O_PATH | O_NOFOLLOW)};
    if (fd.fd < 0) {
        out.err = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
        out.err = errno;
        return out;
    }
    if (S_ISLNK(st.st_mode)) {
        out.err = ELOOP;  // as an open without following it says
        return out;
    }
    out.size = st.st_size;
    return out;
}

}  // namespace vandrel::sys::nowait

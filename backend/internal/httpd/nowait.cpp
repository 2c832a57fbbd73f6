#include "internal/httpd/nowait.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace vandrel::httpd::nowait {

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
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC))) {
        errno = EINVAL;
        return -1;
    }
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_CACHED;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    // A kernel without openat2 or RESOLVE_CACHED cannot promise anything: wait, elsewhere.
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) errno = EAGAIN;
    return static_cast<int>(fd);
}

FileText ReadSmallFile(const std::string& path, std::size_t max) {
    FileText out;
    Fd fd{Open(path, O_RDONLY | O_NOATIME)};
    if (fd.fd < 0) {
        // Not the file's owner: without O_NOATIME the read could start a journal write.
        out.err = errno == EPERM ? EAGAIN : errno;
        return out;
    }
    // One byte more than allowed tells a file that is too large.
    out.text.resize(max + 1);
    std::size_t have = 0;
    for (;;) {
        iovec iov{out.text.data() + have, out.text.size() - have};
        const ssize_t n = ::preadv2(fd.fd, &iov, 1, static_cast<off_t>(have), RWF_NOWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // RWF_NOWAIT unknown to the kernel or the file system: no promise either.
            out.err = errno == EOPNOTSUPP || errno == EINVAL ? EAGAIN : errno;
            out.text.clear();
            return out;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > max) {
            out.err = EFBIG;
            out.text.clear();
            return out;
        }
    }
    out.text.resize(have);
    return out;
}

FileSize SizeOf(const std::string& path) {
    FileSize out;
    Fd fd{Open(path, O_PATH)};
    if (fd.fd < 0) {
        out.err = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
        out.err = errno;
        return out;
    }
    out.size = st.st_size;
    return out;
}

}  // namespace vandrel::httpd::nowait

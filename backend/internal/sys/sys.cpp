/*
 * Wraps raw descriptors and the loops around open, read, write and fsync, and turns a failing
 * errno into an Error through SysError where a Result is returned. Opening takes two steps:
 * OpenFile opens without blocking, then KeepFileOrFolder checks what came back and restores
 * blocking mode. ReadFile builds on that pair and leaves closing to an Fd.
 */
#include "internal/sys/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "internal/syserr/syserr.hpp"

namespace vandrel::sys {

namespace {

Error SysError(std::string_view op, std::string_view path, int err) { return syserr::Failure(op, path, err); }

// c_str() ends at the first NUL for the kernel, so a path holding one would name a different,
// shorter path.
bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> Fd::Close(std::string_view path) {
    // release() empties the object before close runs, so the destructor cannot close the same
    // number again. That holds after a failure too: Linux frees the number even when close reports
    // an error.
    if (::close(release()) != 0) return SysError("close", path, errno);
    return {};
}

int WriteAll(int fd, const char* data, std::size_t n, std::size_t& written) {
    written = 0;
    while (written < n) {
        const ssize_t w = ::write(fd, data + written, n - written);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(w);
    }
    return 0;
}

void WriteLine(int fd, std::string_view line) {
    std::size_t written = 0;
    if (line.size() <= PIPE_BUF) {
        (void)WriteAll(fd, line.data(), line.size(), written);
        return;
    }
    static std::mutex longLines;
    std::lock_guard lock(longLines);
    (void)WriteAll(fd, line.data(), line.size(), written);
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
    std::size_t written = 0;
    if (const int err = WriteAll(fd, data.data(), data.size(), written); err != 0) return SysError("write", path, err);
    return {};
}

int OpenFile(const std::string& path, int flags, mode_t mode) {
    if (HasNul(path)) {
        errno = EINVAL;
        return -1;
    }
    return KeepFileOrFolder(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode), flags);
}

int KeepFileOrFolder(int fd, int flags) {
    if (fd < 0) return -1;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) err = ENXIO;
    if (err != 0) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = err;
        return -1;
    }
    // The current flags are read back first, so that only O_NONBLOCK is cleared and others such as
    // O_APPEND stay.
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::string> ReadFile(const std::string& path, std::size_t max, int flags) {
    Fd fd(OpenFile(path, O_RDONLY | flags));
    if (!fd.ok()) return SysError("open", path, errno);
    std::string text;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("read", path, errno);
        }
        // text never grows past max, so the subtraction cannot wrap, while a sum could overflow
        // near SIZE_MAX. With max 10 and 8 bytes held, a read of 3 exceeds the 2 left and gives
        // EFBIG.
        if (static_cast<std::size_t>(n) > max - text.size()) return SysError("read", path, EFBIG);
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
}

Result<void> SyncDir(const std::string& dir) {
    if (HasNul(dir)) return SysError("open", dir, EINVAL);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return SysError("open", dir, errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return SysError("sync", dir, errno);
    return {};
}

}  // namespace vandrel::sys

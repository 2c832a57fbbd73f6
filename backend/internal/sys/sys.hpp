#pragma once
// The few system-call loops every unit needs, written once: an owned descriptor, writing
// all of a buffer, reading a whole file, and making a directory's entries durable. Errors
// read as syserr::Text makes them ("open /srv/a: no such file or directory").

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::sys {

// A file descriptor, closed when it goes out of scope (or is reset or moved over).
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    bool ok() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);

    // A failed close can mean lost writes, so where that matters it is reported.
    Result<void> Close(std::string_view path);

private:
    int fd_;
};

// Writes n bytes of data to fd, again after EINTR and short writes. Gives 0 or the errno
// of the write that failed; written counts what went out either way.
int WriteAll(int fd, const char* data, std::size_t n, std::size_t& written);

// The same with the error as "write path: reason".
Result<void> WriteAll(int fd, std::string_view data, std::string_view path);

// Writes one log line (with its newline) to fd so that it stays whole among the lines other
// threads write: in one write(2), which the kernel never splits into a file, nor into a pipe
// up to PIPE_BUF bytes. Only lines longer than that take a process-wide lock, so that two of
// them do not mix in a full pipe; a lock on every line would be the busiest one of a server.
// Write errors are dropped: there is nowhere left to report them.
void WriteLine(int fd, std::string_view line);

// open(2) with O_CLOEXEC added, of a file or a folder only: a FIFO, device or socket at
// path gives -1 with ENXIO, without ever holding the caller (it is opened without
// blocking, as a FIFO would otherwise wait for its other end). The descriptor blocks
// unless flags say O_NONBLOCK.
int OpenFile(const std::string& path, int flags, mode_t mode = 0);

// The second half of such an open, for the result of an open(2) with O_NONBLOCK added:
// fd again, blocking unless flags (as asked for) say O_NONBLOCK; for what is no file or
// folder, -1 with ENXIO and fd closed; a failed open (-1) stays as it is.
int KeepFileOrFolder(int fd, int flags);

// The whole file (opened with OpenFile, O_RDONLY and flags such as O_NOFOLLOW); a missing
// file gives a NotFound error, one of more than max bytes "read <path>: file too
// large" before it is read whole.
Result<std::string> ReadFile(const std::string& path, std::size_t max = SIZE_MAX, int flags = 0);

// Makes a rename or a new entry in dir survive a power cut. A file system that cannot
// sync a directory at all says EINVAL: that is no failure, there is nothing more to do.
Result<void> SyncDir(const std::string& dir);

}  // namespace vandrel::sys

/*
 * Moves body bytes from a socket to a file through a kernel pipe: FillFromSocket loads it and
 * DrainToFile empties it. The caller counts what the pipe holds, since the class keeps just the
 * descriptors and the capacity. StartWriteback works on the file alone, with its progress in the
 * caller's variable.
 */
#include "internal/httpd/body_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vandrel::httpd {

namespace {
constexpr int kPipeSize = 1 << 20;
constexpr std::uint64_t kWritebackStep = 8 << 20;
}  // namespace

SplicePipe::SplicePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    // The kernel may refuse this size; the pipe then works on with the size it has.
    const int size = ::fcntl(write_, F_SETPIPE_SZ, kPipeSize);
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : static_cast<std::size_t>(::fcntl(write_, F_GETPIPE_SZ));
}

SplicePipe::~SplicePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

long SplicePipe::FillFromSocket(int sock, std::size_t n) {
    for (;;) {
        const ssize_t r = ::splice(sock, nullptr, write_, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r >= 0) return r;
        if (errno != EINTR) return -errno;
    }
}

int SplicePipe::DrainToFile(int fd, std::size_t n, std::size_t& written) {
    written = 0;
    while (written < n) {
        const ssize_t r = ::splice(read_, nullptr, fd, nullptr, n - written, SPLICE_F_MOVE);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return EIO;  // the pipe held less than it said
        written += static_cast<std::size_t>(r);
    }
    return 0;
}

void StartWriteback(int fd, std::uint64_t& flushedUpTo, std::uint64_t fileEnd) {
    // With flushedUpTo at 0, a fileEnd of 5 MiB returns here, while 9 MiB starts writeback of all
    // 9.
    if (fileEnd < flushedUpTo + kWritebackStep) return;
    ::sync_file_range(fd, static_cast<off64_t>(flushedUpTo), static_cast<off64_t>(fileEnd - flushedUpTo),
                      SYNC_FILE_RANGE_WRITE);
    flushedUpTo = fileEnd;
}

}  // namespace vandrel::httpd

#pragma once
// The file side of copying a request body: a kernel pipe that bytes move through from
// the socket to the file without passing through user space, and the blocking writes.
// The copies themselves, SocketExchange's, are in body_copy.cpp too.

#include <cstddef>
#include <cstdint>

#include "internal/sys/sys.hpp"

namespace vandrel::httpd {

// Writes all n bytes; gives 0 or the errno of the failure, with written set either way.
using sys::WriteAll;

class SplicePipe {
public:
    SplicePipe();
    ~SplicePipe();
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    bool ok() const { return read_ >= 0; }
    std::size_t capacity() const { return capacity_; }

    // Moves up to n bytes from the socket into the pipe without blocking. Gives the bytes
    // moved, 0 at the end of the stream, or -errno (-EAGAIN when nothing is ready).
    long FillFromSocket(int sock, std::size_t n);

    // Moves n bytes from the pipe to the end of the file (blocking). Gives 0 or the errno
    // of the failure, with written set either way.
    int DrainToFile(int fd, std::size_t n, std::size_t& written);

private:
    int read_ = -1;
    int write_ = -1;
    std::size_t capacity_ = 0;
};

// Starts writing back what a long upload has put into the page cache since the last call,
// so that the final flush has little left to do. Never waits for the disk.
void StartWriteback(int fd, std::uint64_t& flushedUpTo, std::uint64_t fileEnd);

}  // namespace vandrel::httpd

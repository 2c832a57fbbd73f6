#pragma once
// File calls that never wait on the disk, for an I/O thread to try before it hands the
// work to a blocking lane: each one is served from what the kernel holds in memory
// (the path lookup cache, the page cache, in-memory inodes) or fails at once with
// EAGAIN, and then the caller does the same work with Blocking(). A request whose
// files are cached then costs no hand-over between threads at all:
//
//     auto text = sys::nowait::ReadSmallFile(path, 64 * 1024);
//     if (text.err == EAGAIN) text = co_await httpd::Blocking([&] { return ReadWaiting(path); });
//
// Only files this process owns should be read this way: reads ask for no access-time
// update (O_NOATIME), which would otherwise start a journal write.

#include <cstdint>
#include <optional>
#include <string>

namespace vandrel::sys::nowait {

// open(2) of path whose every component is in the lookup cache; -1 with errno EAGAIN
// when the lookup would need the disk, or the open's own errno (ENOENT and the like).
// O_CLOEXEC is added. Only a file or a folder is opened: a FIFO, device or socket at
// path gives ENXIO, without ever holding the caller (it is opened without blocking).
// The descriptor blocks as flags ask. A file may be opened for writing, but not made or
// truncated (O_CREAT, O_TRUNC and O_TMPFILE are refused with EINVAL): those can wait on
// the journal. io_uring draws the same line when it opens without waiting.
int Open(const std::string& path, int flags);

struct FileText {
    int err = 0;       // 0, or errno: EAGAIN when the disk would be needed
    std::string text;  // the whole file when err is 0
};

// The whole of a file of at most max bytes, from the page cache. A larger file gives
// EFBIG, a link at path ELOOP (it is never followed).
FileText ReadSmallFile(const std::string& path, std::size_t max);

struct FileSize {
    int err = 0;  // 0, or errno: EAGAIN when the disk would be needed
    std::int64_t size = 0;
};

// The size of the file at path, without opening it for reading (the lookup gives the
// in-memory inode). A link at path gives ELOOP: it is never followed.
FileSize SizeOf(const std::string& path);

}  // namespace vandrel::sys::nowait

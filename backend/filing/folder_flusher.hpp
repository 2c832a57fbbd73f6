#pragma once
// The second half of filing: a folder's flush shared by the filings made close together.
//
// The completion processor moves each upload into its folder and hands the folder here
// with what must wait for the flush (the upload's "filed" record). One thread takes
// everything handed over since its last round, flushes each distinct folder once, and
// only then finishes the filings in the order they were handed over. So nothing is
// reported filed before its folder entry is on disk for good, the processor never waits
// for a flush, and a round of filings costs one flush per folder instead of one per file.
//
//     FolderFlusher flusher(256, std::chrono::milliseconds{10});
//     flusher.Add(std::move(folderFd), [=] { record(); });
//     flusher.Close();  // finishes what was handed over, then stops the thread

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/sys/sys.hpp"

namespace vandrel::filing {

class FolderFlusher {
public:
    // Flushes folders with fsync, giving 0 or the errno of a failed flush; a test may
    // count the flushes, or fail them, instead.
    using Flush = std::function<int(int fd)>;
    // What runs once a filing's folder is flushed: with 0, or the failed flush's errno.
    using Then = std::function<void(int err)>;

    // A round starts at least gap after the one before it, so that filings coming one
    // after another share a flush instead of each taking one of its own: on a disk that
    // empties its cache on every flush, that flush costs as much as a photo's data.
    FolderFlusher(std::size_t maxWaiting, std::chrono::milliseconds gap, Flush flush = {});
    ~FolderFlusher();
    FolderFlusher(const FolderFlusher&) = delete;
    FolderFlusher& operator=(const FolderFlusher&) = delete;

    // Runs then once folder is flushed (at once, on the flusher's thread, with 0 for an
    // invalid folder). Waits while maxWaiting filings are waiting already, so that a slow
    // disk or media server holds the processor back instead of growing this without bound.
    void Add(sys::Fd folder, Then then);

    // Finishes every filing handed over, then ends the thread. Add after Close runs then
    // on the caller's thread, after flushing folder.
    void Close();

private:
    struct Item {
        sys::Fd folder;
        Then then;
        int err = 0;
    };
    void Run();
    void FlushOnce(std::deque<Item>& round) const;

    const std::size_t maxWaiting_;
    const std::chrono::milliseconds gap_;
    const Flush flush_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Item> waiting_;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace vandrel::filing

#include "filing/folder_flusher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

namespace vandrel::filing {

FolderFlusher::FolderFlusher(std::size_t maxWaiting, std::chrono::milliseconds gap, Flush flush)
    : maxWaiting_(maxWaiting == 0 ? 1 : maxWaiting),
      gap_(gap),
      flush_(flush ? std::move(flush) : Flush([](int fd) { return ::fsync(fd) == 0 ? 0 : errno; })),
      thread_([this] { Run(); }) {}

FolderFlusher::~FolderFlusher() { Close(); }

void FolderFlusher::Add(sys::Fd folder, Then then) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || waiting_.size() < maxWaiting_; });
    if (closed_) {
        lock.unlock();
        then(folder.ok() ? flush_(folder.get()) : 0);
        return;
    }
    waiting_.push_back({std::move(folder), std::move(then), 0});
    changed_.notify_all();
}

void FolderFlusher::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void FolderFlusher::Run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        std::deque<Item> round;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
            // Closing cuts the gap short: what is waiting is finished at once.
            changed_.wait_until(lock, next, [&] { return closed_; });
            if (waiting_.empty()) return;  // closed, and everything is finished
            round.swap(waiting_);
            changed_.notify_all();  // room for the processor again
        }
        next = std::chrono::steady_clock::now() + gap_;
        FlushOnce(round);
        for (Item& item : round) item.then(item.err);
    }
}

// One flush per folder, however many filings of the round went into it; a folder is
// known by its device and inode, not by its descriptor. Each filing learns how its
// folder's flush went.
void FolderFlusher::FlushOnce(std::deque<Item>& round) const {
    std::map<std::pair<dev_t, ino_t>, int> flushed;
    for (Item& item : round) {
        if (!item.folder.ok()) continue;
        struct stat st {};
        if (::fstat(item.folder.get(), &st) != 0) {
            item.err = flush_(item.folder.get());
            continue;
        }
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        if (auto it = flushed.find(key); it != flushed.end()) {
            item.err = it->second;
            continue;
        }
        item.err = flush_(item.folder.get());
        flushed.emplace(key, item.err);
    }
}

}  // namespace vandrel::filing

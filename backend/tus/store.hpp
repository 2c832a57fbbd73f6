#pragma once
// The upload store: each upload is a data file named by its ID, holding the bytes
// received so far, and an info file named ID + ".info", holding its UploadInfo. All of
// an upload's state is in those two files, so uploads survive a restart.
//
// Beside them an upload may have records that whoever takes completed uploads on keeps
// (the filer's outcome record, ID + ".outcome"), one for each suffix the store is made
// with. The store knows nothing of what they say: it writes and reads them as it does its
// own files, removes them with their upload (Terminate), and a record counts as a touch of
// its upload (the sweep's LastTouched).
//
// Every operation is blocking file I/O: call it from the blocking pool, never from an
// I/O thread. Operations on different IDs may run concurrently; the store keeps no
// mutable state of its own, and one upload's files are guarded by the Locker.
//
// Only the service makes the store's files, so anything else in their place was put
// there by something else: a link is never followed (reading, writing or truncating
// through it fails with "too many levels of symbolic links"), a FIFO or device is
// refused, and an info file or record is never read whole beyond 4 MiB.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.hpp"
#include "tus/reservations.hpp"
#include "tus/upload_info.hpp"

namespace vandrel::tus {

// Fills buf from a cryptographic random source, or says why it could not.
using RandomSource = std::function<Result<void>(std::span<unsigned char> buf)>;

// The operating system's random source (getrandom).
Result<void> SystemRandom(std::span<unsigned char> buf);

class Store {
public:
    // records: the suffixes of the records kept beside each upload, dot included.
    explicit Store(std::string dir, std::vector<std::string> records = {}, RandomSource random = SystemRandom);

    // The directory as configured.
    const std::string& dir() const { return dir_; }

    // The suffixes of the records kept beside each upload.
    const std::vector<std::string>& records() const { return records_; }

    // Gives info a new ID and its Storage, creates the empty data file, then the info
    // file. A missing directory fails with "upload directory does not exist: <dir>".
    // Records come later, from whoever takes the upload on. Nothing is flushed: a power
    // cut soon after may lose the new upload (or leave its info file empty, which loads
    // as not found), and its client then starts it again.
    Result<UploadInfo> Create(UploadInfo info) const;

    // Reads the info file and takes Offset from the data file's size. Either file
    // missing gives a NotFound error.
    Result<UploadInfo> Load(std::string_view id) const;

    // Load from what the kernel holds in memory, without ever waiting on the disk, so an
    // I/O thread may call it; nullopt when that would need the disk, or for anything but
    // an upload whose two files are both there (Load gives those answers).
    std::optional<UploadInfo> LoadCached(std::string_view id) const;

    // The info file alone, whether or not the data file is still there; Offset is the
    // stale value the file holds. A missing info file gives a NotFound error.
    Result<UploadInfo> LoadInfo(std::string_view id) const;

    // The data file opened for appending (never created). The caller copies into it
    // and closes it.
    Result<int> OpenForAppend(const UploadInfo& info) const;

    // OpenForAppend without ever waiting on the disk, so an I/O thread may call it;
    // nullopt when that would need the disk or the open fails (OpenForAppend then says
    // why).
    std::optional<int> OpenForAppendCached(const UploadInfo& info) const;

    // Sets the length of a deferred upload and rewrites its info file.
    Result<void> DeclareLength(UploadInfo& info, std::int64_t length) const;

    // Appends each part's data file whole to target's, in order. The first failure
    // stops it; bytes copied before it stay.
    Result<void> Concatenate(const UploadInfo& target, const std::vector<UploadInfo>& parts) const;

    // The record of the given suffix beside the upload's info file (ID + suffix), for one
    // of the store's suffixes (any other fails). A durable record is replaced whole and
    // flushed: a crash leaves the old record or the new one. A passing one is written in
    // place and left to the system's writeback: a power cut may lose it, and a reader may
    // find it empty for a moment.
    enum class Durability { Durable, Passing };
    Result<void> WriteRecord(std::string_view id, std::string_view suffix, std::string_view text,
                             Durability durability = Durability::Durable) const;

    // The record as it is on disk; NotFound when there is none.
    Result<std::string> ReadRecord(std::string_view id, std::string_view suffix) const;

    // Removes the info file, then the data file and the records. If the info file cannot
    // be removed, the rest is left alone.
    Result<void> Terminate(const UploadInfo& info) const;

    // Removes the data file and leaves the info file: for a part whose bytes a final
    // upload holds now.
    Result<void> RemoveData(const UploadInfo& info) const;

    // Bytes an unprivileged process may still write on the store's file system.
    Result<std::int64_t> FreeSpace() const;

    // Free bytes and files of the store's file system, and how many files it holds in all.
    Result<StoreRoom> FreeRoom() const;

    // Every upload whose info and data files are both there, loaded (for the table of
    // reservations at start-up). Files that do not load are left out.
    std::vector<UploadInfo> LoadAll() const;

    // The data file opened for reading from its start. The caller closes it.
    Result<int> OpenReader(const UploadInfo& info) const;

    // Makes a completed upload's completion durable before its client is told: flushes
    // its data file (unless dataFlushed: the copy flushed it), its info file and the
    // store's folder, so that after a crash or a power cut the upload is still there,
    // complete, and is filed at the next start. Completions that arrive together share
    // one flush of the folder.
    Result<void> Finish(const UploadInfo& info, bool dataFlushed = false) const;

    // The IDs of every upload with an info file, sorted.
    std::vector<std::string> List() const;

    std::string DataPath(std::string_view id) const;
    std::string InfoPath(std::string_view id) const;
    std::string RecordPath(std::string_view id, std::string_view suffix) const;

private:
    Result<void> WriteInfo(const UploadInfo& info, Durability durability = Durability::Durable) const;
    // Replaces path (in the store directory) with data, whole or not at all; flushed when
    // durable.
    Result<void> WriteWhole(const std::string& path, std::string_view data,
                            Durability durability = Durability::Durable) const;

    // One folder flush at a time; a caller that asks while one runs waits for the next,
    // which covers everyone who asked meanwhile.
    class GroupSync {
    public:
        Result<void> Sync(const std::string& dir);

    private:
        std::mutex mu_;
        std::condition_variable changed_;
        std::uint64_t asked_ = 0;
        std::uint64_t done_ = 0;  // the calls the last flush covered
        bool doneOk_ = true;
        Error doneError_;
        bool running_ = false;
    };

    // The record's path, or an error for an ID that names no file of the store or a
    // suffix that is not one of its records.
    Result<std::string> CheckedRecordPath(std::string_view id, std::string_view suffix) const;

    std::string dir_;
    std::vector<std::string> records_;
    RandomSource random_;
    std::shared_ptr<GroupSync> dirSync_;
};

// The Storage key under which Create keeps the data file's inode number.
inline constexpr std::string_view kInodeKey = "Inode";

}  // namespace vandrel::tus

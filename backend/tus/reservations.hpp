#pragma once
// What the store has promised: the bytes unfinished uploads have declared and not yet
// received, what a write to an upload of deferred length may still bring, and each
// user's share (bytes and count of unfinished uploads, creations per minute). A
// creation, a length declaration or a write that would take the store's file system
// below its reserve, or its user over a limit, is refused before a byte is written, so
// that the disk holds what was promised instead of running out under someone else.
//
// An upload is unfinished from its creation until it is complete (a partial one until
// a final upload has taken its data) or removed. The table lives in memory; Rebuild
// fills it from the store at start-up. Every call is thread-safe; Admit, HoldForWrite
// and Declare ask the file system (statvfs), so call them on the blocking lane.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/result/result.hpp"
#include "tus/errors.hpp"
#include "tus/upload_info.hpp"

namespace vandrel::tus {

struct ReservationLimits {
    // Bytes of the store's file system that uploads must leave free.
    std::int64_t storeReserve = std::int64_t{1} << 30;
    // Per user, 0 for no limit: bytes in unfinished uploads (their declared lengths, and
    // what those of deferred length hold), unfinished uploads, and creations in any
    // minute (a bucket that refills evenly, so a batch of that many may come at once).
    std::int64_t userBytes = std::int64_t{100} << 30;
    std::size_t userUploads = 1000;
    std::size_t userCreationsPerMinute = 1000;
};

// What the store's file system has free for an unprivileged writer, and the number of
// files it can hold in all (0 when it does not say, as some do not).
struct StoreRoom {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    std::int64_t filesTotal = 0;
};
using RoomSource = std::function<Result<StoreRoom>()>;

class Reservations {
public:
    using Clock = std::chrono::steady_clock;

    // room is asked at each check; when it fails, the check goes by the limits alone
    // and the write itself will say what the disk cannot take.
    Reservations(RoomSource room, ReservationLimits limits, std::function<Clock::time_point()> now = Clock::now);

    // A creation in progress: its bytes and its place count until it is bound to the
    // new upload's ID, or dropped (the creation failed).
    class Admission {
    public:
        Admission() = default;
        Admission(Admission&& other) noexcept;
        Admission& operator=(Admission&& other) noexcept;
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;
        ~Admission();
        // The upload now exists, under upload.ID.
        void Bind(const UploadInfo& upload);

    private:
        friend class Reservations;
        Admission(Reservations* r, std::string owner, std::int64_t size)
            : r_(r), owner_(std::move(owner)), size_(size) {}
        void Drop();
        Reservations* r_ = nullptr;
        std::string owner_;
        std::int64_t size_ = 0;
    };

    // Admits the creation of upload (its owner, Size unless SizeIsDeferred, IsPartial), or
    // refuses it: NoSpace when its length (0 for a deferred or an empty one) would take
    // the store below its reserve of bytes or of files, UserBytes, TooManyUploads or
    // CreationRate (with its Retry-After) for its owner's limits.
    // Admitted, admission holds the creation's place until it is bound or dropped.
    std::optional<Refusal> Admit(const UploadInfo& upload, Admission& admission);

    // The bytes a write of up to want bytes to upload (of deferred length) may bring
    // before it would take the store below its reserve or its owner over their bytes;
    // they are held for it until Wrote. 0 when nothing may come.
    std::int64_t HoldForWrite(const UploadInfo& upload, std::int64_t want);

    // A write to upload ended (or failed) with its data at offset; what it held is free.
    void Wrote(const UploadInfo& upload, std::int64_t offset);

    // The length of a deferred upload is declared: refused (NoSpace, UserBytes) when the
    // rest would not fit; else from now on it counts with that length. Undeclare takes it
    // back when the store could not write it.
    std::optional<Refusal> Declare(const UploadInfo& upload, std::int64_t length);
    void Undeclare(const UploadInfo& upload);

    // The upload is complete (and on its way to the library) or removed; a partial one
    // stays until a final upload takes its data.
    void Release(const std::string& id);

    // Starts over with the unfinished uploads among uploads (each loaded with its data
    // file's size as Offset).
    void Rebuild(const std::vector<UploadInfo>& uploads);

    // The largest length a creation may declare now, by the store's room (each user's
    // share aside); nullopt when the file system does not say.
    std::optional<std::int64_t> Available() const;

    // What the table holds now, for tests and the start-up line.
    struct Totals {
        std::size_t uploads = 0;
        std::int64_t promised = 0;  // bytes declared and not yet received, and holds
    };
    Totals Current() const;

private:
    struct Entry {
        std::string owner;
        std::int64_t size = -1;  // -1: deferred
        std::int64_t offset = 0;
        std::int64_t hold = 0;
    };
    struct User {
        std::size_t uploads = 0;
        std::int64_t bytes = 0;
        double tokens = 0;
        Clock::time_point refilled{};
        bool seen = false;
    };
    // Bytes an entry will still take from the disk, and what it counts in its owner's share.
    static std::int64_t Promised(const Entry& e);
    static std::int64_t Share(const Entry& e);
    // Bytes the disk can still promise: its free bytes less the reserve and the promises.
    std::int64_t Spare(const Result<StoreRoom>& room) const;
    Entry& Find(const UploadInfo& upload);
    void Add(const Entry& e, int sign);
    void Refill(User& u, Clock::time_point now) const;
    void Unadmit(const std::string& owner, std::int64_t size);

    RoomSource room_;
    ReservationLimits limits_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::map<std::string, User> users_;
    std::int64_t promised_ = 0;  // over entries_ and admissions in progress
    std::size_t count_ = 0;      // the same, counted
};

}  // namespace vandrel::tus

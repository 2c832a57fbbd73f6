/*
 * Keeps running totals of what unfinished uploads may still take from the disk and of what they
 * count against their owners. Admit checks a creation and counts it in an Admission, which Bind
 * turns into a table entry and whose destruction gives the counts back. From then on HoldForWrite,
 * Wrote, Declare and Undeclare change the entry by taking it out of the totals, editing it and
 * adding it again, until Release removes it. The totals, entries and users are guarded by mu_,
 * while the file system is asked before the lock is taken.
 */
#include "tus/reservations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vandrel::tus {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Files an upload takes in the store: its data and info files, and later its record.
constexpr std::int64_t kFilesPerUpload = 3;
// Files of the store's file system kept free: a share of them, at least a few dozen.
constexpr std::int64_t kFileReserveMin = 64;
// With 1,000,000 files in all, 10,000 stay free; with 5,000 the share is only 50, so the minimum
// of 64 applies.
constexpr std::int64_t kFileReserveShare = 100;  // one in this many
// What an upload takes of the disk even when it is empty: a block for its info file.
constexpr std::int64_t kUploadMinBytes = 4096;

// b must not be negative, or kMax - b would itself overflow.
std::int64_t AddSat(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

// The source is left with a null r_, so its destructor does not give back counts that now belong
// to this object.
Reservations::Admission::Admission(Admission&& other) noexcept
    : r_(std::exchange(other.r_, nullptr)), owner_(std::move(other.owner_)), size_(other.size_) {}

Reservations::Admission& Reservations::Admission::operator=(Admission&& other) noexcept {
    if (this != &other) {
        // Whatever this object still held is given back before it takes over the other's counts.
        Drop();
        r_ = std::exchange(other.r_, nullptr);
        owner_ = std::move(other.owner_);
        size_ = other.size_;
    }
    return *this;
}

Reservations::Admission::~Admission() { Drop(); }

void Reservations::Admission::Drop() {
    if (r_ != nullptr) std::exchange(r_, nullptr)->Unadmit(owner_, size_);
}

// Swaps the admission's counts for the entry's under one lock, so no other thread sees the upload
// counted twice or not at all. What is subtracted is the owner and size that Admit added, whatever
// upload says now.
void Reservations::Admission::Bind(const UploadInfo& upload) {
    if (r_ == nullptr) return;
    Reservations* r = std::exchange(r_, nullptr);
    const std::lock_guard lock(r->mu_);
    // The admission's counts become the entry's.
    Entry e{upload.Owner, upload.SizeIsDeferred ? -1 : upload.Size, upload.Offset, 0};
    User& u = r->users_[owner_];
    u.uploads -= 1;
    u.bytes -= size_;
    r->promised_ -= size_;
    r->count_ -= 1;
    auto [it, fresh] = r->entries_.emplace(upload.ID, e);
    // emplace leaves an existing entry as it is, so its counts must come off before it is
    // overwritten.
    if (!fresh) r->Add(it->second, -1);
    it->second = e;
    r->Add(e, +1);
}

Reservations::Reservations(RoomSource room, ReservationLimits limits, std::function<Clock::time_point()> now)
    : room_(std::move(room)), limits_(limits), now_(std::move(now)) {}

// A declared length of 100 with 30 received still promises 70; a deferred upload promises only its
// current hold.
std::int64_t Reservations::Promised(const Entry& e) {
    return e.size < 0 ? e.hold : std::max<std::int64_t>(0, e.size - e.offset);
}

// The owner is charged the whole declared length however much has arrived: 100 with 30 received
// counts 100, not 70.
std::int64_t Reservations::Share(const Entry& e) {
    return e.size < 0 ? AddSat(e.offset, e.hold) : std::max(e.size, e.offset);
}

// An entry must be removed with the very values it was added with, hence the pattern of -1, edit,
// +1 elsewhere. The upload counts are unsigned and would wrap on an unmatched removal. The caller
// holds mu_.
void Reservations::Add(const Entry& e, int sign) {
    User& u = users_[e.owner];
    u.uploads += sign > 0 ? 1 : -1;
    u.bytes += sign * Share(e);
    promised_ += sign * Promised(e);
    count_ += sign > 0 ? 1 : -1;
}

std::int64_t Reservations::Spare(const Result<StoreRoom>& room) const {
    // Without an answer from the file system the disk sets no bound, leaving the per-user limits
    // to decide.
    if (!room) return kMax;
    return std::max<std::int64_t>(0, room->bytes - std::max<std::int64_t>(0, limits_.storeReserve) - promised_);
}

Reservations::Entry& Reservations::Find(const UploadInfo& upload) {
    auto [it, fresh] = entries_.try_emplace(upload.ID);
    if (fresh) {
        // Not in the table (created before it was filled, say): it counts from now on.
        it->second = Entry{upload.Owner, upload.SizeIsDeferred ? -1 : upload.Size, upload.Offset, 0};
        Add(it->second, +1);
    }
    return it->second;
}

// A new user starts with a full bucket, and idle time never saves up more than one minute's worth.
// At 60 per minute, 1.5 seconds add 1.5 tokens.
void Reservations::Refill(User& u, Clock::time_point now) const {
    const double capacity = static_cast<double>(limits_.userCreationsPerMinute);
    if (!u.seen) {
        u.seen = true;
        u.tokens = capacity;
        u.refilled = now;
        return;
    }
    const double minutes = std::chrono::duration<double>(now - u.refilled).count() / 60.0;
    u.tokens = std::min(capacity, u.tokens + minutes * capacity);
    u.refilled = now;
}

std::optional<Refusal> Reservations::Admit(const UploadInfo& upload, Admission& admission) {
    const Result<StoreRoom> room = room_();
    const std::int64_t size = upload.SizeIsDeferred ? 0 : upload.Size;
    const std::lock_guard lock(mu_);
    if (room && room->filesTotal > 0) {
        const std::int64_t reserve = std::max(kFileReserveMin, room->filesTotal / kFileReserveShare);
        // Each unfinished upload still makes its record.
        if (room->files - reserve - static_cast<std::int64_t>(count_) < kFilesPerUpload) return ErrorCode::NoSpace;
    }
    // An empty or deferred upload still needs 4096 spare bytes to be admitted, but only its size
    // is added to promised_.
    if (std::max(size, kUploadMinBytes) > Spare(room)) return ErrorCode::NoSpace;
    User& u = users_[upload.Owner];
    if (limits_.userUploads > 0 && u.uploads >= limits_.userUploads) return ErrorCode::TooManyUploads;
    if (limits_.userBytes > 0 && size > limits_.userBytes - u.bytes) return ErrorCode::UserBytes;
    // The rate comes last, so a creation refused by an earlier check costs no token.
    if (limits_.userCreationsPerMinute > 0) {
        Refill(u, now_());
        if (u.tokens < 1) {
            Refusal refused(ErrorCode::CreationRate);
            const double perSecond = static_cast<double>(limits_.userCreationsPerMinute) / 60.0;
            // At 6 per minute a token takes 10 seconds; with 0.25 in hand the wait is 7.5, rounded
            // up to 8.
            refused.retryAfter = std::max(1, static_cast<int>(std::ceil((1 - u.tokens) / perSecond)));
            return refused;
        }
        u.tokens -= 1;
    }
    u.uploads += 1;
    u.bytes += size;
    promised_ += size;
    count_ += 1;
    // admission must arrive empty: the assignment calls Drop, and Unadmit would lock mu_ again
    // while it is held here.
    admission = Admission(this, upload.Owner, size);
    return std::nullopt;
}

// The token spent in Admit is not returned, so a creation that fails later still counts towards
// the rate.
void Reservations::Unadmit(const std::string& owner, std::int64_t size) {
    const std::lock_guard lock(mu_);
    User& u = users_[owner];
    u.uploads -= 1;
    u.bytes -= size;
    promised_ -= size;
    count_ -= 1;
}

std::int64_t Reservations::HoldForWrite(const UploadInfo& upload, std::int64_t want) {
    const Result<StoreRoom> room = room_();
    const std::lock_guard lock(mu_);
    Entry& e = Find(upload);
    // Taken out first, so that the upload's own earlier hold does not count against the new one.
    Add(e, -1);
    e.hold = 0;
    std::int64_t allowed = std::min(std::max<std::int64_t>(0, want), Spare(room));
    if (limits_.userBytes > 0) {
        // With a limit of 100, 60 in other uploads and 10 already received here, 30 are left, so a
        // want of 50 gets 30.
        const std::int64_t left = limits_.userBytes - users_[e.owner].bytes - Share(e);
        allowed = std::min(allowed, std::max<std::int64_t>(0, left));
    }
    e.hold = allowed;
    Add(e, +1);
    return allowed;
}

void Reservations::Wrote(const UploadInfo& upload, std::int64_t offset) {
    const std::lock_guard lock(mu_);
    auto it = entries_.find(upload.ID);
    if (it == entries_.end()) return;
    Add(it->second, -1);
    // offset is the new total, not an increment: an entry at 10 holding 30 that ends at 25 drops
    // from a share of 40 to 25.
    it->second.offset = offset;
    it->second.hold = 0;
    Add(it->second, +1);
}

std::optional<Refusal> Reservations::Declare(const UploadInfo& upload, std::int64_t length) {
    const Result<StoreRoom> room = room_();
    const std::lock_guard lock(mu_);
    Entry& e = Find(upload);
    Add(e, -1);
    // The check runs on a copy, so a refusal puts the entry back unchanged, hold included. For
    // length 100 with 40 received, the disk must have 60 spare, but the owner's share must have
    // room for 100.
    Entry declared = e;
    declared.size = length;
    declared.hold = 0;
    std::optional<Refusal> refused;
    if (Promised(declared) > Spare(room)) refused = ErrorCode::NoSpace;
    else if (limits_.userBytes > 0 && Share(declared) > limits_.userBytes - users_[e.owner].bytes)
        refused = ErrorCode::UserBytes;
    if (!refused) e = declared;
    Add(e, +1);
    return refused;
}

void Reservations::Undeclare(const UploadInfo& upload) {
    const std::lock_guard lock(mu_);
    auto it = entries_.find(upload.ID);
    if (it == entries_.end()) return;
    Add(it->second, -1);
    it->second.size = -1;
    Add(it->second, +1);
}

void Reservations::Release(const std::string& id) {
    const std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Add(it->second, -1);
    entries_.erase(it);
}

void Reservations::Rebuild(const std::vector<UploadInfo>& uploads) {
    const std::lock_guard lock(mu_);
    // Entries are subtracted one by one instead of zeroing the totals, which keeps admissions in
    // progress counted and the users' tokens intact.
    for (const auto& [id, e] : entries_) Add(e, -1);
    entries_.clear();
    for (const UploadInfo& upload : uploads) {
        const bool complete = !upload.SizeIsDeferred && upload.Offset >= upload.Size;
        // A complete part waits for its final upload, with its data.
        if (complete && !upload.IsPartial) continue;
        Entry e{upload.Owner, upload.SizeIsDeferred ? -1 : upload.Size, upload.Offset, 0};
        // An ID that appears twice in uploads is counted once, by its first occurrence.
        if (entries_.emplace(upload.ID, e).second) Add(e, +1);
    }
}

std::optional<std::int64_t> Reservations::Available() const {
    const Result<StoreRoom> room = room_();
    // Checked here because Spare would answer a failed room with kMax.
    if (!room) return std::nullopt;
    const std::lock_guard lock(mu_);
    return Spare(room);
}

Reservations::Totals Reservations::Current() const {
    const std::lock_guard lock(mu_);
    return Totals{count_, promised_};
}

}  // namespace vandrel::tus

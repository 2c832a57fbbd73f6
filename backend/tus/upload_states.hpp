#pragma once
// The uploads' states as HEAD answers them from memory, kept exact by forgetting.
//
// An entry is made only by a request that holds the upload's lock, from what it has just
// read from the store. A holder that appends bytes keeps the entry and moves its offset
// on as the bytes reach the file (never to the upload's end before the upload has been
// handed over as complete); every other holder of the lock that changes the upload
// forgets the entry as it takes the lock (a final upload for its parts, a termination,
// the sweeper) or before it changes anything (a declared length). So an entry found under
// the lock is what the files hold, and one found without it is what they held a moment
// ago: HEAD answers from it without the lock and without any file call, and never waits
// for a request that is receiving bytes. The one writer that holds no lock, the
// completion processor, only moves a complete upload's data file away, and a complete
// upload answers HEAD the same before and after.
//
// The store's files are taken to be changed by this process alone: a file changed by
// hand is seen once its entry is forgotten, or after a restart.
//
// Bounded: at most kStripes × kPerStripe entries, none with more than kMaxMetadata
// bytes of metadata; an upload beyond that is read from the store each time.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tus/upload_info.hpp"

namespace vandrel::tus {

class UploadStates {
public:
    static constexpr std::size_t kStripes = 64;
    static constexpr std::size_t kPerStripe = 64;
    static constexpr std::size_t kMaxMetadata = 4096;

    // A copy of the entry for id, if there is one.
    std::optional<UploadInfo> Find(std::string_view id) const;

    // Keeps info (its ID, Offset and all) as the upload's state. The caller holds its lock.
    void Remember(const UploadInfo& info);

    // Sets the offset of id's entry, if there is one. The caller holds its lock.
    void Advance(std::string_view id, std::int64_t offset);

    // Drops the entry for id, if there is one. The caller holds its lock.
    void Forget(std::string_view id);

private:
    struct Stripe {
        mutable std::mutex mu;
        std::unordered_map<std::string, UploadInfo> entries;
    };
    Stripe& StripeOf(std::string_view id) const;

    mutable std::array<Stripe, kStripes> stripes_;
};

}  // namespace vandrel::tus

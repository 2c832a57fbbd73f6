#pragma once
// Removal of stale uploads: uploads nobody has touched for a while, complete or not
// (a complete one still in the store is one whose filing was skipped, or never came),
// and what filed uploads and joined parts leave behind (the info file and every other
// file of the upload: its records and the like); and the loose files a crash can
// leave: files of an upload without its info file, a half-written copy of an info file
// or a record.
//
// An upload's files are its ID alone (the data) and its ID followed by a dot and any
// suffix; the sweep treats every such file as part of the upload.

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "tus/locker.hpp"
#include "tus/reservations.hpp"
#include "tus/store.hpp"
#include "tus/upload_states.hpp"

namespace vandrel::tus {

struct SweepReport {
    int removedUploads = 0;    // incomplete uploads, all their files
    int removedUnfiled = 0;    // complete uploads still in the store, all their files
    int removedLeftovers = 0;  // what filed uploads and joined parts left: info files and the rest
    int removedLoose = 0;      // files of an upload without its info file, half-written copies
};

// When the upload id was last touched: the latest modification time (in whole seconds)
// of its data file, info file and records, or -1 when it has none of them.
std::time_t LastTouched(const Store& store, std::string_view id);

// The first second at which something last touched at touched is stale for an expiry of
// maxAge, and the sweep removes it: until then it is kept.
std::time_t StaleFrom(std::time_t touched, std::chrono::seconds maxAge);

// How long each kind of file may stay untouched (by the latest modification time of the
// upload's files); zero keeps it for ever.
struct SweepPolicy {
    // Uploads with their data in the store: incomplete ones, and complete ones that were
    // not filed (their owner may still fetch or delete them).
    std::chrono::seconds expiry{0};
    // What a filed upload or a joined part leaves once its data has gone on. An expiry
    // that is shorter applies to it too: what an upload leaves never outlasts the upload.
    std::chrono::seconds filedRetention{0};
    // The shorter of the two that are set (zero when neither is): the age of what filed
    // uploads leave, and of loose files.
    std::chrono::seconds ShortestAge() const;
    // How often a sweep is worth making: a tenth of the shortest age, within a second and
    // an hour; zero when both are off.
    std::chrono::seconds Interval() const;
};

// Removes what has been untouched for longer than policy allows. Uploads a request holds
// in the locker are skipped; the state of each upload it looks at is forgotten in states
// (the engine's) as it takes the lock, and each upload it removes is released in
// reservations (the engine's). log is called for each removal.
SweepReport Sweep(const Store& store, Locker& locker, const SweepPolicy& policy,
                  const std::function<void(const std::string&)>& log, UploadStates* states = nullptr,
                  Reservations* reservations = nullptr);

}  // namespace vandrel::tus

#pragma once
// Removal of stale uploads: uploads nobody has touched for a while, complete or not
// (a complete one still in the store is one whose filing was skipped, or never came),
// and the info files that filed uploads and joined parts leave behind, each with the
// outcome record beside it; and the loose files a crash can leave: a data file or a
// record without its info file, a half-written copy of an info file or a record.

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "tus/locker.hpp"
#include "tus/store.hpp"
#include "tus/upload_states.hpp"

namespace vandrel::tus {

struct SweepReport {
    int removedUploads = 0;    // incomplete uploads, both files
    int removedUnfiled = 0;    // complete uploads still in the store, both files
    int removedLeftovers = 0;  // info files whose data file has moved away
    int removedLoose = 0;      // data files and records without an info file, half-written copies
};

// When the upload id was last touched: the latest modification time (in whole seconds)
// of its data file, info file and outcome record, or -1 when it has none of them.
std::time_t LastTouched(const Store& store, std::string_view id);

// The first second at which something last touched at touched is stale for an expiry of
// maxAge, and the sweep removes it: until then it is kept.
std::time_t StaleFrom(std::time_t touched, std::chrono::seconds maxAge);

// Removes what has been untouched (by the latest modification time of its files) for
// longer than maxAge. Uploads a request holds in the locker are skipped; the state of
// each upload it looks at is forgotten in states (the engine's) as it takes the lock.
// log is called for each removal.
SweepReport Sweep(const Store& store, Locker& locker, std::chrono::seconds maxAge,
                  const std::function<void(const std::string&)>& log, UploadStates* states = nullptr);

}  // namespace vandrel::tus

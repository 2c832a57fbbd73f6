#pragma once
// Removal of stale uploads: incomplete uploads nobody has touched for a while, and the
// info files that filed uploads leave behind. Complete uploads that are still in the
// store are never removed: a refused filing leaves them as the only copy.

#include <chrono>
#include <functional>
#include <string>

#include "tus/locker.hpp"
#include "tus/store.hpp"

namespace vandrel::tus {

struct SweepReport {
    int removedUploads = 0;    // incomplete uploads, both files
    int removedLeftovers = 0;  // info files whose data file has moved away
};

// Removes what has been untouched (by modification time) for longer than maxAge.
// Uploads a request holds in the locker are skipped. log is called for each removal.
SweepReport Sweep(const Store& store, Locker& locker, std::chrono::seconds maxAge,
                  const std::function<void(const std::string&)>& log);

}  // namespace vandrel::tus

#pragma once
// The checks a creation passes before the store changes: whether a final upload may be
// made of the parts it names, and whether an upload fits on the store's disk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tus/errors.hpp"
#include "tus/upload_info.hpp"

namespace vandrel::tus {

// A final upload's answer to HEAD lists every part's URL; this keeps it a header that
// clients read.
inline constexpr std::size_t kMaxParts = 100;

// Refuses a list of more than kMaxParts parts, or one that names a part twice: either
// would let one small request copy the same bytes many times.
std::optional<Refusal> CheckPartList(const std::vector<std::string>& ids);

// One part named by a final upload, as the store has it.
struct NamedPart {
    enum class State {
        Missing,  // no info file
        Spent,    // the info file alone: the data went into a final upload, or was filed
        Present,  // both files
    } state = State::Missing;
    UploadInfo info;  // unless Missing
};

// A part must be the same user's, a partial upload, still holding its data, and
// complete. Another user's upload is answered as one that does not exist.
std::optional<Refusal> CheckPart(const NamedPart& part, std::string_view owner);

// The bytes of freeBytes an upload may take while reserve stay unused (0 when the disk
// is at or below its reserve).
std::int64_t RoomInStore(std::int64_t freeBytes, std::int64_t reserve);

// Whether need more bytes fit in RoomInStore. Nothing is needed of a disk that is full
// already.
bool FitsInStore(std::int64_t need, std::int64_t freeBytes, std::int64_t reserve);

}  // namespace vandrel::tus

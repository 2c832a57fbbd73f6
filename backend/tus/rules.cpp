/*
 * Decides from plain values, without touching the store, whether a creation may go ahead:
 * CheckPartList and CheckPart return the first rule broken, and FitsInStore measures a need
 * against RoomInStore.
 */
#include "tus/rules.hpp"

#include <algorithm>
#include <unordered_set>

namespace vandrel::tus {

std::optional<Refusal> CheckPartList(const std::vector<std::string>& ids) {
    if (ids.size() > kMaxParts) return ErrorCode::TooManyParts;
    // The views point into ids, which outlives the set.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids)
        if (!seen.insert(id).second) return ErrorCode::PartTwice;
    return std::nullopt;
}

std::optional<Refusal> CheckPart(const NamedPart& part, std::string_view owner) {
    // Ownership comes before the other rules, so their answers tell a stranger nothing about the
    // upload.
    if (part.state == NamedPart::State::Missing || part.info.Owner != owner) return ErrorCode::PartMissing;
    if (!part.info.IsPartial) return ErrorCode::NotPartial;
    if (part.state == NamedPart::State::Spent) return ErrorCode::PartSpent;
    if (part.info.SizeIsDeferred || part.info.Offset != part.info.Size) return ErrorCode::PartUnfinished;
    return std::nullopt;
}

std::int64_t RoomInStore(std::int64_t freeBytes, std::int64_t reserve) {
    // A negative reserve counts as 0, so subtracting it cannot overflow.
    return std::max<std::int64_t>(0, freeBytes - std::max<std::int64_t>(0, reserve));
}

bool FitsInStore(std::int64_t need, std::int64_t freeBytes, std::int64_t reserve) {
    if (need <= 0) return true;
    return need <= RoomInStore(freeBytes, reserve);
}

}  // namespace vandrel::tus

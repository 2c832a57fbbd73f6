#include "tus/rules.hpp"

#include <algorithm>
#include <unordered_set>

namespace vandrel::tus {

std::optional<Refusal> CheckPartList(const std::vector<std::string>& ids) {
    if (ids.size() > kMaxParts)
        return Refusal{400, "a final upload may be made of at most " + std::to_string(kMaxParts) + " partial uploads"};
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids)
        if (!seen.insert(id).second) return Refusal{400, "a partial upload is named more than once"};
    return std::nullopt;
}

std::optional<Refusal> CheckPart(const NamedPart& part, std::string_view owner) {
    if (part.state == NamedPart::State::Missing || part.info.Owner != owner)
        return Refusal{400, "one of the partial uploads does not exist"};
    if (!part.info.IsPartial) return Refusal{400, "one of the uploads named is not a partial upload"};
    if (part.state == NamedPart::State::Spent)
        return Refusal{400, "one of the partial uploads is part of a final upload already"};
    if (part.info.SizeIsDeferred || part.info.Offset != part.info.Size)
        return Refusal{400, "one of the partial uploads is not finished"};
    return std::nullopt;
}

bool FitsInStore(std::int64_t need, std::int64_t freeBytes, std::int64_t reserve) {
    if (need <= 0) return true;
    return need <= std::max<std::int64_t>(0, freeBytes - std::max<std::int64_t>(0, reserve));
}

}  // namespace vandrel::tus

/*
 * Finds a JSON object member by exact name, falling back to a full scan only when that fails.
 */
#include "internal/json/member.hpp"

#include "internal/text/text.hpp"

namespace vandrel::json {

const boost::json::value* FindMember(const boost::json::object& o, std::string_view name) {
    if (const boost::json::value* v = o.if_contains(name)) return v;
    const boost::json::value* found = nullptr;
    // The scan doesn't stop at a match, so a later one replaces an earlier one. The result points
    // into o.
    for (const auto& kv : o)
        if (text::EqualFold(kv.key(), name)) found = &kv.value();
    return found;
}

}  // namespace vandrel::json

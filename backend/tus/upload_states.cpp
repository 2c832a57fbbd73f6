/*
 * Keeps upload states in a fixed number of stripes, each a map with its own mutex. Every operation
 * hashes the id to its stripe and holds that one mutex while it works, so ids in different stripes
 * do not wait for each other.
 */
#include "tus/upload_states.hpp"

#include <functional>

namespace vandrel::tus {

namespace {

std::size_t MetadataBytes(const UploadInfo& info) {
    std::size_t n = 0;
    for (const auto& [key, value] : info.MetaData) n += key.size() + value.size();
    return n;
}

}  // namespace

UploadStates::Stripe& UploadStates::StripeOf(std::string_view id) const {
    return stripes_[std::hash<std::string_view>{}(id) % kStripes];
}

std::optional<UploadInfo> UploadStates::Find(std::string_view id) const {
    // The copy is made before the guard lets go, so the caller holds nothing that points into the
    // map.
    const Stripe& s = StripeOf(id);
    std::lock_guard lock(s.mu);
    const auto it = s.entries.find(std::string(id));
    if (it == s.entries.end()) return std::nullopt;
    return it->second;
}

void UploadStates::Remember(const UploadInfo& info) {
    // Keys and values both count, and exactly kMaxMetadata bytes is still kept.
    if (info.ID.empty() || MetadataBytes(info) > kMaxMetadata) return;
    Stripe& s = StripeOf(info.ID);
    std::lock_guard lock(s.mu);
    // Looked up before the size check, so that updating an entry in a full stripe drops no other.
    if (auto it = s.entries.find(info.ID); it != s.entries.end()) {
        it->second = info;
        return;
    }
    // Full: any entry makes room; the one dropped is read from the store next time.
    if (s.entries.size() >= kPerStripe) s.entries.erase(s.entries.begin());
    s.entries.emplace(info.ID, info);
}

void UploadStates::Advance(std::string_view id, std::int64_t offset) {
    Stripe& s = StripeOf(id);
    std::lock_guard lock(s.mu);
    if (const auto it = s.entries.find(std::string(id)); it != s.entries.end()) it->second.Offset = offset;
}

void UploadStates::Forget(std::string_view id) {
    Stripe& s = StripeOf(id);
    std::lock_guard lock(s.mu);
    if (const auto it = s.entries.find(std::string(id)); it != s.entries.end()) s.entries.erase(it);
}

}  // namespace vandrel::tus

/*
 * Counts login attempts per key in fixed windows, held in a list ordered by window start and a
 * hash index into that list; the two change together under one mutex. Acquire drops ended windows
 * from the front before it looks the key up, and Release takes back one count. The free functions
 * at the end build the keys that callers pass in.
 */
#include "main/login_limit.hpp"

#include "internal/text/text.hpp"

namespace vandrel::app {

LoginLimiter::LoginLimiter(unsigned limit, std::chrono::seconds window, std::size_t capacity)
    : limit_(limit), window_(window), capacity_(capacity < 1 ? 1 : capacity) {}

// The index entry goes first because its key is a view into the list entry's string, which the
// second erase frees. The caller holds mu_.
void LoginLimiter::Forget(std::list<Entry>::iterator it) {
    index_.erase(it->key);
    byStart_.erase(it);
}

std::chrono::seconds LoginLimiter::Acquire(std::string_view key, Clock::time_point now) {
    if (limit_ == 0) return std::chrono::seconds{0};
    std::lock_guard lock(mu_);
    while (!byStart_.empty() && now - byStart_.front().start >= window_) Forget(byStart_.begin());

    auto found = index_.find(key);
    if (found == index_.end()) {
        if (byStart_.size() >= capacity_) Forget(byStart_.begin());
        byStart_.push_back(Entry{std::string(key), now, 1});
        auto it = std::prev(byStart_.end());
        // The view must be of the stored key, not of the caller's, which may be gone after this
        // call; list nodes stay where they are, so it holds until Forget.
        index_.emplace(it->key, it);
        return std::chrono::seconds{0};
    }
    Entry& e = *found->second;
    if (e.count < limit_) {
        ++e.count;
        return std::chrono::seconds{0};
    }
    // Rounded up, so 500 ms left is told as 1 s and the caller does not come back too early.
    const auto left = std::chrono::ceil<std::chrono::seconds>(e.start + window_ - now);
    return left < std::chrono::seconds{1} ? std::chrono::seconds{1} : left;
}

void LoginLimiter::Release(std::string_view key) {
    if (limit_ == 0) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    Entry& e = *found->second;
    if (e.count > 0) --e.count;
    // An entry without attempts would only take up capacity, so it goes before its window ends.
    if (e.count == 0) Forget(found->second);
}

std::size_t LoginLimiter::Size() const {
    std::lock_guard lock(mu_);
    return byStart_.size();
}

std::string AddressKey(std::string_view remoteAddr, std::string_view forwardedFor) {
    const std::size_t colon = remoteAddr.rfind(':');
    std::string_view ip = remoteAddr;
    // A bracketed IPv6 address without a port ends in "]", and its last colon belongs to the
    // address.
    if (colon != std::string_view::npos && !remoteAddr.ends_with(']')) ip = remoteAddr.substr(0, colon);
    const bool loopback = ip.starts_with("127.") || ip == "[::1]";
    if (loopback) {
        const std::size_t comma = forwardedFor.rfind(',');
        std::string_view client =
            text::TrimSpace(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        // An address is short; anything longer is not one, and must not grow the table's keys.
        constexpr std::size_t kMax = 64;
        // The prefix keeps a client named by a header apart from a peer that connects directly
        // from the same address.
        if (!client.empty() && client.size() <= kMax) return "forwarded " + std::string(client);
    }
    return std::string(ip);
}

std::string NameKey(std::string_view username) {
    constexpr std::size_t kMax = 256;
    return text::AsciiLower(username.substr(0, kMax));
}

}  // namespace vandrel::app

#include "main/login_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/text/text.hpp"

namespace vandrel::app {

namespace {

std::chrono::seconds atLeastOneSecond(std::chrono::steady_clock::duration d) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(d);
    return s < std::chrono::seconds{1} ? std::chrono::seconds{1} : s;
}

// An address in its canonical text, or nothing when the text is not one.
struct Parsed {
    int family = AF_INET;
    unsigned char bytes[16] = {};
};

std::optional<Parsed> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string s(text);
    Parsed p;
    if (inet_pton(AF_INET, s.c_str(), p.bytes) == 1) return p;
    if (inet_pton(AF_INET6, s.c_str(), p.bytes) != 1) return std::nullopt;
    p.family = AF_INET6;
    // An IPv4 client of a dual-stack socket is that IPv4 client.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.bytes, kMapped, sizeof kMapped) == 0) {
        p.family = AF_INET;
        std::memmove(p.bytes, p.bytes + 12, 4);
    }
    return p;
}

std::string format(const Parsed& p) {
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(p.family, p.bytes, buf, sizeof buf);
    return buf;
}

bool loopback(const Parsed& p) {
    if (p.family == AF_INET) return p.bytes[0] == 127;
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(p.bytes, kOne, 16) == 0;
}

// The peer's IP of "ip:port" or "[ipv6]:port", as given when it does not parse.
std::string_view peerIP(std::string_view remoteAddr) {
    const std::size_t colon = remoteAddr.rfind(':');
    if (colon != std::string_view::npos && !remoteAddr.ends_with(']')) return remoteAddr.substr(0, colon);
    return remoteAddr;
}

// The client as parsed, and whether X-Forwarded-For named it; nullopt for a peer that is
// not an address (never so for a TCP peer).
std::optional<std::pair<Parsed, bool>> judgeClient(std::string_view remoteAddr, std::string_view forwardedFor) {
    const auto peer = parseAddress(peerIP(remoteAddr));
    if (!peer) return std::nullopt;
    if (loopback(*peer)) {
        const std::size_t comma = forwardedFor.rfind(',');
        const auto named = parseAddress(
            text::TrimSpace(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1)));
        if (named) return std::pair{*named, true};
    }
    return std::pair{*peer, false};
}

}  // namespace

// --- LoginLimiter

LoginLimiter::LoginLimiter(unsigned limit, std::chrono::seconds window, std::size_t capacity)
    : limit_(limit), window_(window), capacity_(capacity < 1 ? 1 : capacity) {}

void LoginLimiter::Forget(Iter it) {
    index_.erase(it->key);
    byStart_.erase(it);
}

bool LoginLimiter::MakeRoom() {
    auto it = std::find_if(byStart_.begin(), byStart_.end(), [](const Entry& e) { return e.failures == 0; });
    if (it == byStart_.end())
        it = std::find_if(byStart_.begin(), byStart_.end(),
                          [this](const Entry& e) { return e.failures + e.inFlight < limit_; });
    if (it == byStart_.end()) return false;
    Forget(it);
    return true;
}

std::chrono::seconds LoginLimiter::Acquire(std::string_view key, Clock::time_point now) {
    if (limit_ == 0) return std::chrono::seconds{0};
    std::lock_guard lock(mu_);
    while (!byStart_.empty() && now - byStart_.front().start >= window_) Forget(byStart_.begin());

    auto found = index_.find(key);
    if (found == index_.end()) {
        // Every address counted is limited: this one is not counted (its name still is).
        if (byStart_.size() >= capacity_ && !MakeRoom()) return std::chrono::seconds{0};
        byStart_.push_back(Entry{std::string(key), now, 0, 1});
        auto it = std::prev(byStart_.end());
        index_.emplace(it->key, it);
        return std::chrono::seconds{0};
    }
    Entry& e = *found->second;
    if (e.failures + e.inFlight < limit_) {
        ++e.inFlight;
        return std::chrono::seconds{0};
    }
    return atLeastOneSecond(e.start + window_ - now);
}

void LoginLimiter::Failed(std::string_view key) {
    if (limit_ == 0) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    Entry& e = *found->second;
    if (e.inFlight > 0) --e.inFlight;
    ++e.failures;
}

void LoginLimiter::Release(std::string_view key) {
    if (limit_ == 0) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    Entry& e = *found->second;
    if (e.inFlight > 0) --e.inFlight;
    if (e.inFlight == 0 && e.failures == 0) Forget(found->second);
}

std::size_t LoginLimiter::Size() const {
    std::lock_guard lock(mu_);
    return byStart_.size();
}

// --- LoginDelays

LoginDelays::LoginDelays(Options o) : o_(o) {
    if (o_.capacity < 1) o_.capacity = 1;
    if (o_.freeFailures < 1) o_.freeFailures = 1;
}

std::chrono::seconds LoginDelays::DelayAfter(unsigned failures) const {
    if (failures < o_.freeFailures) return std::chrono::seconds{0};
    const unsigned doublings = std::min(failures - o_.freeFailures, 30u);
    const auto d = o_.firstDelay * (std::int64_t{1} << doublings);
    return std::min(d, o_.maxDelay);
}

void LoginDelays::Forget(Iter it) {
    index_.erase(it->key);
    byLast_.erase(it);
}

bool LoginDelays::MakeRoom() {
    auto it = std::find_if(byLast_.begin(), byLast_.end(), [](const Entry& e) { return e.failures == 0; });
    if (it == byLast_.end())
        it = std::find_if(byLast_.begin(), byLast_.end(), [this](const Entry& e) { return !Limited(e); });
    if (it == byLast_.end()) return false;
    Forget(it);
    return true;
}

std::chrono::seconds LoginDelays::Acquire(std::string_view key, Clock::time_point now) {
    if (o_.off) return std::chrono::seconds{0};
    std::lock_guard lock(mu_);
    while (!byLast_.empty() && byLast_.front().inFlight == 0 && now - byLast_.front().last >= o_.memory)
        Forget(byLast_.begin());

    auto found = index_.find(key);
    if (found == index_.end()) {
        // Every name kept is being slowed: a new one waits too, so that a flood of names
        // cannot push the one being guessed out of the table.
        if (byLast_.size() >= o_.capacity && !MakeRoom()) return atLeastOneSecond(o_.firstDelay);
        byLast_.push_back(Entry{std::string(key), now, now, 0, 1});
        auto it = std::prev(byLast_.end());
        index_.emplace(it->key, it);
        return std::chrono::seconds{0};
    }
    Entry& e = *found->second;
    if (Limited(e)) {
        // An attempt still waiting on the media server may fail too: none joins it.
        if (e.inFlight > 0) return atLeastOneSecond(DelayAfter(e.failures + e.inFlight));
        if (now < e.nextAllowed) return atLeastOneSecond(e.nextAllowed - now);
    }
    ++e.inFlight;
    return std::chrono::seconds{0};
}

void LoginDelays::Failed(std::string_view key, Clock::time_point now) {
    if (o_.off) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    Entry& e = *found->second;
    if (e.inFlight > 0) --e.inFlight;
    ++e.failures;
    e.last = now;
    e.nextAllowed = now + DelayAfter(e.failures);
    byLast_.splice(byLast_.end(), byLast_, found->second);
}

void LoginDelays::Succeeded(std::string_view key) {
    if (o_.off) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found != index_.end()) Forget(found->second);
}

void LoginDelays::Release(std::string_view key) {
    if (o_.off) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    Entry& e = *found->second;
    if (e.inFlight > 0) --e.inFlight;
    if (e.inFlight == 0 && e.failures == 0) Forget(found->second);
}

std::size_t LoginDelays::Size() const {
    std::lock_guard lock(mu_);
    return byLast_.size();
}

// --- keys

std::string ClientAddress(std::string_view remoteAddr, std::string_view forwardedFor) {
    const auto client = judgeClient(remoteAddr, forwardedFor);
    return client ? format(client->first) : std::string(peerIP(remoteAddr));
}

std::string AddressKey(std::string_view remoteAddr, std::string_view forwardedFor) {
    auto client = judgeClient(remoteAddr, forwardedFor);
    if (!client) return std::string(peerIP(remoteAddr));
    auto& [addr, forwarded] = *client;
    std::string key = forwarded ? "forwarded " : "";
    if (addr.family == AF_INET6) {
        // One subscriber gets a /64 (or more): its addresses are one client.
        std::memset(addr.bytes + 8, 0, 8);
        return key + format(addr) + "/64";
    }
    return key + format(addr);
}

std::string NameKey(std::string_view username) {
    constexpr std::size_t kMax = 256;
    return text::AsciiLower(username.substr(0, kMax));
}

}  // namespace vandrel::app

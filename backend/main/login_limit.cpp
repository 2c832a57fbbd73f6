/*
 * Decides how long a login attempt must wait, from counts kept in memory per key. AttemptTable
 * holds the entries in a list ordered by time stamp and an index into that list, both under one
 * mutex, while FailureWindow and DoublingDelays supply the rules. A caller makes a key with
 * AddressKey or NameKey and calls Acquire; after a zero wait it reports the outcome through
 * Failed, Release or, for LoginDelays, Succeeded.
 */
#include "main/login_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/text/text.hpp"

namespace vandrel::app {

namespace {

// Rounds up, so that waiting the answered time is enough: 4.2 s becomes 5 s. Zero and negative
// spans become 1 s, because Acquire's callers read 0 as leave to go ahead.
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
    // The length is checked before the copy, which exists because inet_pton needs a terminated
    // string.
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
        // Readers of an AF_INET address look at the first four bytes, so the IPv4 part moves
        // there; the bytes after it are left over and not read.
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
    // The last colon is the one before the port, even in IPv6. A text ending in "]" has no port,
    // so its colons all belong to the address.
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
        // The header counts only when the peer is loopback, since any other client could write
        // what it likes there. Of "a, b" only "b" is tried, the element added last; if it is no
        // address, the peer itself is the client.
        const std::size_t comma = forwardedFor.rfind(',');
        const auto named = parseAddress(
            text::TrimSpace(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1)));
        if (named) return std::pair{*named, true};
    }
    return std::pair{*peer, false};
}

}  // namespace

// --- the table

template <class Policy>
AttemptTable<Policy>::AttemptTable(Policy policy, std::size_t capacity)
    : policy_(std::move(policy)), capacity_(capacity < 1 ? 1 : capacity) {}

template <class Policy>
void AttemptTable<Policy>::Forget(Iter it) {
    // The index goes first: its key is a view into the entry's own string, which dies with the
    // list node.
    index_.erase(it->key);
    bySince_.erase(it);
}

template <class Policy>
bool AttemptTable<Policy>::MakeRoom() {
    auto it = std::find_if(bySince_.begin(), bySince_.end(), [](const LoginEntry& e) { return e.failures == 0; });
    if (it == bySince_.end())
        it = std::find_if(bySince_.begin(), bySince_.end(), [this](const LoginEntry& e) { return !Limited(e); });
    if (it == bySince_.end()) return false;
    Forget(it);
    return true;
}

template <class Policy>
std::chrono::seconds AttemptTable<Policy>::Acquire(std::string_view key, Clock::time_point now) {
    if (policy_.Off()) return std::chrono::seconds{0};
    // Lookup and reservation happen under one lock, so two concurrent attempts cannot both take
    // the last free place.
    std::lock_guard lock(mu_);
    while (!bySince_.empty() && policy_.Expired(bySince_.front(), now)) Forget(bySince_.begin());

    auto found = index_.find(key);
    if (found == index_.end()) {
        if (bySince_.size() >= capacity_ && !MakeRoom()) return policy_.WhenFull();
        bySince_.push_back(LoginEntry{std::string(key), now, 0, 1});
        auto it = std::prev(bySince_.end());
        // The index must view the string stored in the entry, not the caller's key, which may be
        // gone after the call. List nodes do not move, so the view and the iterator hold until
        // Forget.
        index_.emplace(it->key, it);
        return std::chrono::seconds{0};
    }
    LoginEntry& e = *found->second;
    // Attempts in flight count like failures: with a limit of 3, two failures and one attempt in
    // flight already make the key limited. A limited key may still go ahead when the policy's wait
    // is 0.
    if (Limited(e)) {
        if (const auto wait = policy_.Wait(e, now); wait.count() > 0) return wait;
    }
    ++e.inFlight;
    return std::chrono::seconds{0};
}

template <class Policy>
void AttemptTable<Policy>::Failed(std::string_view key, Clock::time_point now) {
    if (policy_.Off()) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    // The entry may have been forgotten since Acquire, so a missing key is no error.
    if (found == index_.end()) return;
    LoginEntry& e = *found->second;
    if (e.inFlight > 0) --e.inFlight;
    ++e.failures;
    if constexpr (Policy::kRestampOnFailure) {
        e.since = now;
        // The newest stamp belongs at the end, or the sweep in Acquire, which looks at the front,
        // would meet entries out of order. Splicing moves the node itself, so the index stays
        // valid.
        bySince_.splice(bySince_.end(), bySince_, found->second);
    }
}

template <class Policy>
void AttemptTable<Policy>::Release(std::string_view key) {
    if (policy_.Off()) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    LoginEntry& e = *found->second;
    if (e.inFlight > 0) --e.inFlight;
    // An entry with failures stays, as they must still count against the next attempt.
    if (e.inFlight == 0 && e.failures == 0) Forget(found->second);
}

template <class Policy>
void AttemptTable<Policy>::ForgetKey(std::string_view key) {
    if (policy_.Off()) return;
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found != index_.end()) Forget(found->second);
}

template <class Policy>
std::size_t AttemptTable<Policy>::Size() const {
    std::lock_guard lock(mu_);
    return bySince_.size();
}

// The member bodies are defined in this source file, so a policy used from another one needs its
// instantiation here.
template class AttemptTable<FailureWindow>;
template class AttemptTable<DoublingDelays>;

// --- LoginLimiter

std::chrono::seconds FailureWindow::Wait(const LoginEntry& e, Clock::time_point now) const {
    // Measured from the window's start, so further failures do not prolong it: 45.5 s into a 60 s
    // window the answer is 15 s.
    return atLeastOneSecond(e.since + window - now);
}

LoginLimiter::LoginLimiter(unsigned limit, std::chrono::seconds window, std::size_t capacity)
    : AttemptTable(FailureWindow{limit, window}, capacity) {}

// --- LoginDelays

DoublingDelays::DoublingDelays(LoginDelayOptions o) : options(o) {
    // With 0 free failures every entry would count as limited, and DelayAfter(0) would already
    // give the first delay.
    if (options.freeFailures < 1) options.freeFailures = 1;
}

std::chrono::seconds DoublingDelays::DelayAfter(unsigned failures) const {
    if (failures < options.freeFailures) return std::chrono::seconds{0};
    // The early return above keeps this unsigned subtraction from wrapping, and the cap of 30
    // keeps the shift in range. With the defaults, 2 failures give 5 s, 3 give 10 s, 7 give 160 s,
    // and 8 give 320 s, cut to 300 s.
    const unsigned doublings = std::min(failures - options.freeFailures, 30u);
    const auto d = options.firstDelay * (std::int64_t{1} << doublings);
    return std::min(d, options.maxDelay);
}

std::chrono::seconds DoublingDelays::Wait(const LoginEntry& e, Clock::time_point now) const {
    // An attempt still waiting on the media server may fail too: none joins it.
    if (e.inFlight > 0) return atLeastOneSecond(DelayAfter(e.failures + e.inFlight));
    // Time already passed since the last failure counts: 4 s after a third failure, 6 s of the
    // default 10 s remain.
    const Clock::time_point nextAllowed = e.since + DelayAfter(e.failures);
    if (now < nextAllowed) return atLeastOneSecond(nextAllowed - now);
    return std::chrono::seconds{0};
}

// Every name kept is being slowed: a new one waits too, so that a flood of names cannot
// push the one being guessed out of the table.
std::chrono::seconds DoublingDelays::WhenFull() const { return atLeastOneSecond(options.firstDelay); }

LoginDelays::LoginDelays(Options o) : AttemptTable(DoublingDelays(o), o.capacity) {}

void LoginDelays::Succeeded(std::string_view key) { ForgetKey(key); }

// --- keys

std::string ClientAddress(std::string_view remoteAddr, std::string_view forwardedFor) {
    const auto client = judgeClient(remoteAddr, forwardedFor);
    return client ? format(client->first) : std::string(peerIP(remoteAddr));
}

std::string AddressKey(std::string_view remoteAddr, std::string_view forwardedFor) {
    auto client = judgeClient(remoteAddr, forwardedFor);
    if (!client) return std::string(peerIP(remoteAddr));
    auto& [addr, forwarded] = *client;
    // The mark keeps an address named by a proxy apart from the same address connecting directly,
    // so neither uses up the other's attempts.
    std::string key = forwarded ? "forwarded " : "";
    // IPv4 mapped into IPv6 has become AF_INET in parseAddress; otherwise all such clients would
    // share one /64 key here.
    if (addr.family == AF_INET6) {
        // One subscriber gets a /64 (or more): its addresses are one client.
        std::memset(addr.bytes + 8, 0, 8);
        return key + format(addr) + "/64";
    }
    return key + format(addr);
}

std::string NameKey(std::string_view username) {
    constexpr std::size_t kMax = 256;
    // The cut comes before the lowering and bounds the memory a key takes; names that agree in
    // their first 256 bytes share one key.
    return text::AsciiLower(username.substr(0, kMax));
}

}  // namespace vandrel::app

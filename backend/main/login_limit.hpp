#pragma once
// Slows login guessing, before the media server is asked.
//
// LoginLimiter counts failed logins per client address: after `limit` of them within a
// window, further logins from that address are refused until the window ends.
// LoginDelays slows guesses at one user name to a human pace: after two consecutive
// failures each further attempt waits a delay that doubles with every failure, and a
// success forgets them. Jellyfin's own lock-out counts every failed login and resets only
// on a success, so neither can keep it out of reach; they keep this service from being
// the fast way there.
//
// An attempt reserves its place before the media server is asked, so concurrent guesses
// cannot all slip through before the first failure is counted; an attempt that brought no
// verdict (a media server that did not answer) gives its place back.
//
// Memory is bounded: at most `capacity` keys are kept. A full table forgets first the
// keys with no failures (attempts in flight only), then the oldest key that is not
// limited; a limited key is never forgotten before its time. When every key is limited,
// LoginLimiter counts a new address nowhere (the name's delays still hold) and LoginDelays
// refuses a new name, so that a flood of names cannot unlock the one being guessed.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vandrel::app {

class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // A limit of 0 turns the limiter off.
    explicit LoginLimiter(unsigned limit, std::chrono::seconds window = std::chrono::seconds{60},
                          std::size_t capacity = 10'000);

    // Reserves an attempt for key; 0 when it may go ahead, else how long (at least 1 s)
    // until it may try again (nothing is reserved then).
    std::chrono::seconds Acquire(std::string_view key, Clock::time_point now = Clock::now());
    // The reserved attempt failed: it counts until the window ends.
    void Failed(std::string_view key);
    // Gives back an attempt that did not fail.
    void Release(std::string_view key);

    std::size_t Size() const;

private:
    struct Entry {
        std::string key;
        Clock::time_point start;  // when the window began
        unsigned failures = 0;
        unsigned inFlight = 0;
    };
    using Iter = std::list<Entry>::iterator;
    void Forget(Iter it);
    // Makes room for one more key; false when every key is limited.
    bool MakeRoom();

    unsigned limit_;
    std::chrono::seconds window_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> byStart_;                          // oldest window first
    std::unordered_map<std::string_view, Iter> index_;  // views into byStart_
};

class LoginDelays {
public:
    using Clock = std::chrono::steady_clock;

    // Failures that cost nothing; then the first delay, doubling up to maxDelay. A key is
    // forgotten `memory` after its last failure. off turns it off.
    struct Options {
        bool off = false;
        unsigned freeFailures = 2;
        std::chrono::seconds firstDelay{5};
        std::chrono::seconds maxDelay{300};
        std::chrono::seconds memory{3600};
        std::size_t capacity = 10'000;
    };
    explicit LoginDelays(Options o);

    // Reserves an attempt for key; 0 when it may go ahead, else how long (at least 1 s)
    // until it may (nothing is reserved then).
    std::chrono::seconds Acquire(std::string_view key, Clock::time_point now = Clock::now());
    void Failed(std::string_view key, Clock::time_point now = Clock::now());
    void Succeeded(std::string_view key);
    // Gives back an attempt that brought no verdict.
    void Release(std::string_view key);

    std::size_t Size() const;
    // The wait after `failures` consecutive failures (0 while they are free).
    std::chrono::seconds DelayAfter(unsigned failures) const;

private:
    struct Entry {
        std::string key;
        Clock::time_point last;  // the last failure (or the first attempt)
        Clock::time_point nextAllowed;
        unsigned failures = 0;
        unsigned inFlight = 0;
    };
    using Iter = std::list<Entry>::iterator;
    bool Limited(const Entry& e) const { return e.failures + e.inFlight >= o_.freeFailures; }
    void Forget(Iter it);
    bool MakeRoom();

    Options o_;
    mutable std::mutex mu_;
    std::list<Entry> byLast_;  // least recently failed first
    std::unordered_map<std::string_view, Iter> index_;
};

// The client's address, as the media server should hear of it: the peer's IP (from
// "ip:port" or "[ipv6]:port"), or, for a peer on the loopback interface (taken to be a
// reverse proxy on the same host), the last element of its X-Forwarded-For (given as
// forwardedFor) when that is an address. IPv6 without brackets; an IPv4 address mapped
// into IPv6 as IPv4.
std::string ClientAddress(std::string_view remoteAddr, std::string_view forwardedFor = {});
// The limiter's key of a client address: ClientAddress, with IPv6 cut to its /64 (one
// subscriber's network), marked when it came from X-Forwarded-For.
std::string AddressKey(std::string_view remoteAddr, std::string_view forwardedFor = {});
// The key of a user name: in lower case (the media server matches names that way), cut
// to 256 bytes.
std::string NameKey(std::string_view username);

}  // namespace vandrel::app

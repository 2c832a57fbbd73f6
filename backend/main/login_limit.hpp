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

// One key's attempts, as both limits keep them.
struct LoginEntry {
    std::string key;
    std::chrono::steady_clock::time_point since;  // the policy's time stamp; the table is in its order
    unsigned failures = 0;
    unsigned inFlight = 0;
};

// The table both limits keep: at most `capacity` keys, the oldest stamp first, each with
// its failures and its attempts in flight. The policy says what the stamp means and when
// an attempt waits:
//   Off()              the limit is turned off: everything goes ahead, nothing is kept
//   LimitedAt()        the failures and attempts in flight that make a key limited
//   Expired(e, now)    the oldest key is forgotten
//   Wait(e, now)       for a limited key: how long (at least 1 s) until it may try
//                      again, or 0 when it may now
//   WhenFull()         the answer to a new key when every key kept is limited
//   kRestampOnFailure  a failure moves the key's stamp to its time, and the key last
template <class Policy>
class AttemptTable {
public:
    using Clock = std::chrono::steady_clock;

    // Reserves an attempt for key; 0 when it may go ahead, else how long (at least 1 s)
    // until it may try again (nothing is reserved then).
    std::chrono::seconds Acquire(std::string_view key, Clock::time_point now = Clock::now());
    // The reserved attempt failed.
    void Failed(std::string_view key, Clock::time_point now = Clock::now());
    // Gives back an attempt that brought no verdict.
    void Release(std::string_view key);

    std::size_t Size() const;

protected:
    AttemptTable(Policy policy, std::size_t capacity);
    const Policy& Rules() const { return policy_; }
    // Forgets key with its failures.
    void ForgetKey(std::string_view key);

private:
    using Iter = std::list<LoginEntry>::iterator;
    bool Limited(const LoginEntry& e) const { return e.failures + e.inFlight >= policy_.LimitedAt(); }
    void Forget(Iter it);
    // Makes room for one more key; false when every key is limited.
    bool MakeRoom();

    Policy policy_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<LoginEntry> bySince_;                     // oldest stamp first
    std::unordered_map<std::string_view, Iter> index_;  // views into bySince_
};

// LoginLimiter's policy: the stamp is when the window began, with the key's first attempt.
struct FailureWindow {
    using Clock = std::chrono::steady_clock;
    static constexpr bool kRestampOnFailure = false;

    unsigned limit;
    std::chrono::seconds window;

    bool Off() const { return limit == 0; }
    unsigned LimitedAt() const { return limit; }
    bool Expired(const LoginEntry& e, Clock::time_point now) const { return now - e.since >= window; }
    std::chrono::seconds Wait(const LoginEntry& e, Clock::time_point now) const;
    // Every address counted is limited: a new one is not counted (its name still is).
    std::chrono::seconds WhenFull() const { return std::chrono::seconds{0}; }
};

class LoginLimiter : public AttemptTable<FailureWindow> {
public:
    // A limit of 0 turns the limiter off.
    explicit LoginLimiter(unsigned limit, std::chrono::seconds window = std::chrono::seconds{60},
                          std::size_t capacity = 10'000);
};

// Failures that cost nothing; then the first delay, doubling up to maxDelay. A key is
// forgotten `memory` after its last failure. off turns it off.
struct LoginDelayOptions {
    bool off = false;
    unsigned freeFailures = 2;
    std::chrono::seconds firstDelay{5};
    std::chrono::seconds maxDelay{300};
    std::chrono::seconds memory{3600};
    std::size_t capacity = 10'000;
};

// LoginDelays's policy: the stamp is the last failure (or the first attempt); the next
// attempt may come the delay of the failures after it.
struct DoublingDelays {
    using Clock = std::chrono::steady_clock;
    static constexpr bool kRestampOnFailure = true;

    explicit DoublingDelays(LoginDelayOptions o);

    bool Off() const { return options.off; }
    unsigned LimitedAt() const { return options.freeFailures; }
    bool Expired(const LoginEntry& e, Clock::time_point now) const {
        return e.inFlight == 0 && now - e.since >= options.memory;
    }
    std::chrono::seconds Wait(const LoginEntry& e, Clock::time_point now) const;
    std::chrono::seconds WhenFull() const;
    // The wait after `failures` consecutive failures (0 while they are free).
    std::chrono::seconds DelayAfter(unsigned failures) const;

    LoginDelayOptions options;
};

class LoginDelays : public AttemptTable<DoublingDelays> {
public:
    using Options = LoginDelayOptions;
    explicit LoginDelays(Options o);

    // The attempt succeeded: its name's failures are forgotten.
    void Succeeded(std::string_view key);

    // The wait after `failures` consecutive failures (0 while they are free).
    std::chrono::seconds DelayAfter(unsigned failures) const { return Rules().DelayAfter(failures); }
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

#pragma once
// Slows login guessing: after `limit` failed logins within a window, further logins for
// the same key (a client address, a user name) are refused until the window ends.
//
// An attempt reserves its place before the media server is asked, so concurrent guesses
// cannot all slip through before the first failure is counted; an attempt that did not
// fail (a good login, a media server that did not answer) gives its place back.
//
// Memory is bounded: at most `capacity` keys are kept; when the table is full the key
// whose window began first is forgotten (hostile clients send many names).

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
    // Gives back an attempt that did not fail.
    void Release(std::string_view key);

    std::size_t Size() const;

private:
    struct Entry {
        std::string key;
        Clock::time_point start;  // when the window began
        unsigned count = 0;       // failures (and reserved attempts) in the window
    };
    void Forget(std::list<Entry>::iterator it);

    unsigned limit_;
    std::chrono::seconds window_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> byStart_;                                                // oldest window first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into byStart_
};

// The key of a client address "ip:port" or "[ipv6]:port": the address without the port.
// A peer on the loopback interface is taken to be a reverse proxy on the same host: then
// the last element of its X-Forwarded-For (given as forwardedFor) names the client, so
// that the clients behind the proxy are not all counted as one.
std::string AddressKey(std::string_view remoteAddr, std::string_view forwardedFor = {});
// The key of a user name: in lower case (the media server matches names that way), cut
// to 256 bytes.
std::string NameKey(std::string_view username);

}  // namespace vandrel::app

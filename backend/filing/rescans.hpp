#pragma once
// The rescan requests of filings, sent to the media server beside the filing instead of
// in its way. A filing hands its changed path over and goes on at once; a few threads
// send what has been handed over, each call taking every path waiting for the same
// token (the media server's update call takes a list), so a batch of filings costs a few
// calls, and a media server that is slow or silent holds only these threads.
//
// What waits is bounded: past maxPending paths, a new one is dropped and counted. Every
// path handed over is sent once or counted as dropped; none is retried.
//
//     Rescans rescans(send, {.threads = 4});
//     rescans.Add(token, {"/media/alice/2024.05.17.Party.jpg", "Created"});
//     rescans.Close(deadline);  // sends what it can until deadline, drops the rest

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::filing {

class Rescans {
public:
    // A path that changed: "Created" or "Deleted".
    struct Change {
        Change(std::string path, std::string changeType = "Created", std::string clientAddress = {})
            : absPath(std::move(path)), type(std::move(changeType)), client(std::move(clientAddress)) {}
        std::string absPath;
        std::string type;
        std::string client;  // the client it was made for (X-Forwarded-For); empty when unknown
        bool operator==(const Change&) const = default;
    };
    // Sends one call: the paths that changed, with a user's token.
    // The changes of one call share their token and their client.
    using Send = std::function<void(const std::string& token, const std::vector<Change>& changes)>;
    // Told how many paths were dropped without being sent.
    using Dropped = std::function<void(std::size_t count)>;

    struct Limits {
        unsigned threads = 4;            // calls in flight at most
        std::size_t maxPending = 10000;  // paths waiting at most
        std::size_t maxBatch = 500;      // paths in one call at most
    };

    Rescans(Send send, Limits limits, Dropped dropped = {});
    ~Rescans();
    Rescans(const Rescans&) = delete;
    Rescans& operator=(const Rescans&) = delete;

    // Never waits. A path without a token (a filing recovered at start-up, whose session
    // is long gone) rides along with the next call made with any user's token: the media
    // server lets every user announce changes.
    void Add(std::string token, Change change);
    // Changes made together, which go in one call unless the limits split them.
    void AddAll(std::string token, std::vector<Change> changes);

    // Stops taking paths (later ones are dropped), sends what waits until deadline, then
    // drops the rest (paths without a token among them, when no call with a token is
    // left to carry them). Calls still in flight at the deadline finish on their own.
    // The destructor closes at once.
    void Close(std::chrono::steady_clock::time_point deadline);

    // Paths waiting to be sent now.
    std::size_t Pending() const;

private:
    // Shared with the sending threads, which may outlive this object by a call still in
    // flight at Close's deadline.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vandrel::filing

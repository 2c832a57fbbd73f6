#pragma once
// The client for the two media-server calls: checking a login and telling the server
// which library paths changed. Calls block for up to the time limit; run them off the
// I/O threads. One client may serve any number of threads at once.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.hpp"

namespace vandrel::jellyfin {

inline constexpr std::chrono::milliseconds kTimeLimit{10'000};

struct AuthUser {
    std::string Id;
    std::string Name;
};

// The decoded answer to AuthenticateByName; members the answer lacks stay empty.
struct AuthResult {
    std::string AccessToken;
    AuthUser User;
};

// One changed path, as the media server sees it.
struct MediaUpdate {
    std::string Path;
    std::string UpdateType;  // "Created" or "Deleted"
};

// Initialises libcurl once for the process; the calls do it themselves on first use.
void GlobalInit();

// Reads the first JSON value of body as an authentication answer. Member names match
// exactly or, failing that, without regard to letter case.
Result<AuthResult> DecodeAuthResult(std::string_view body);

class Jellyfin {
public:
    explicit Jellyfin(std::string baseURL = "", std::chrono::milliseconds timeLimit = kTimeLimit)
        : BaseURL(std::move(baseURL)), timeLimit_(timeLimit) {}

    // Taken as given: paths are appended to it without adding or removing a slash.
    std::string BaseURL;

    Result<AuthResult> AuthenticateByName(std::string_view username, std::string_view password) const;

    // Best effort: the outcome is not examined and nothing is logged.
    void RefreshLibrary(std::string_view token, const std::vector<MediaUpdate>& updates) const;

private:
    std::chrono::milliseconds timeLimit_;
};

}  // namespace vandrel::jellyfin

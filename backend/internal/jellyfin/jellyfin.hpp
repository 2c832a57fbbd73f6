#pragma once
// The client for the media-server calls: checking a login, telling the server which
// library paths changed, ending a session's token, and asking what answers at the URL.
// Calls block for up to the time limit; run them off the I/O threads. One client may
// serve any number of threads at once. Every answer is read up to kAnswerLimit bytes at
// most: the media server is an outside program and its answers are not trusted. No
// redirect is followed: Jellyfin answers with one only when the URL misses its base URL.
//
// Calls made for a client pass that client's address on (X-Forwarded-For), so that the
// media server's remote-access rule, its logs and anything that bans addresses on failed
// logins see the client and not this service.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.hpp"

namespace vandrel::metrics {
class CounterVec;
}

namespace vandrel::jellyfin {

inline constexpr std::chrono::milliseconds kTimeLimit{10'000};
// An answer (status lines, header lines and body together) longer than this ends the call.
inline constexpr std::size_t kAnswerLimit = 1024 * 1024;
// A longer access token is refused: it travels in every session cookie.
inline constexpr std::size_t kTokenLimit = 4096;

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

// Why a login was not accepted:
// - Refused: wrong name or password (401, or another 4xx such as the 400 Jellyfin answers
//   to a blank name);
// - AccountRefused: the account may not log in now (403: disabled, locked after failed
//   logins, outside its schedule or remote access, a refused device, too many sessions);
// - Misconfigured: what answers is not Jellyfin's API at that URL (a redirect, 404, a web
//   page); the error's text says so in words for the operator;
// - Unavailable: no usable answer came (no connection, the time limit, a 5xx status, or
//   an answer that cannot be a login: it says nothing of the password).
enum class AuthFailure { Refused, AccountRefused, Misconfigured, Unavailable };

// The outcome of AuthenticateByName: the answer, or an error with its kind.
class AuthOutcome : public Result<AuthResult> {
public:
    AuthOutcome(AuthResult r) : Result(std::move(r)) {}
    AuthOutcome(AuthFailure kind, Error e) : Result(std::move(e)), failure_(kind) {}
    AuthFailure failure() const { return failure_; }

private:
    AuthFailure failure_ = AuthFailure::Refused;
};

// vandrel_media_server_calls_total{call,result}: authenticate
// ok|refused|account_refused|misconfigured|unavailable, refresh requested|refused|failed,
// logout ok|failed. The client counts its own calls; callers count the calls they could
// not make through the three functions below. A refresh is "requested": Jellyfin takes
// any path and rescans later, inside its libraries only.
metrics::CounterVec& MediaServerCalls();

// Calls a caller could not make (no thread free for them, or dropped while waiting):
// counted as unavailable or failed.
void CountLoginNotMade();
void CountLogoutNotMade();
void CountRefreshesNotMade(std::uint64_t n);

// "vandrel-" and 32 random hexadecimal digits: the device id of one browser. The media
// server ends a user's earlier token for the same device id, so a browser that logs in
// again replaces its own earlier session and no other.
std::string NewDeviceId();
bool IsDeviceId(std::string_view id);

// What GET /System/Info/Public told of the server.
struct PublicInfo {
    std::string ProductName;
    std::string ServerName;
    std::string Version;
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

    // Accepts only an answer with a token of at most kTokenLimit visible ASCII characters
    // and a user whose name is not empty and holds no control character. clientAddress,
    // when given, is sent as X-Forwarded-For (an address that is not one is left out).
    AuthOutcome AuthenticateByName(std::string_view username, std::string_view password,
                                   std::string_view deviceId = "vandrel-web",
                                   std::string_view clientAddress = {}) const;

    // Best effort: the outcome is counted, and a failure said in words (nothing is logged).
    Result<void> RefreshLibrary(std::string_view token, const std::vector<MediaUpdate>& updates,
                                std::string_view clientAddress = {}) const;

    // Ends the token on the media server (POST /Sessions/Logout). Best effort, like the
    // refresh: the outcome is only counted.
    void Logout(std::string_view token, std::string_view clientAddress = {}) const;

    // GET /System/Info/Public: what answers at the URL, or an error that says in words
    // what is wrong; its code is Misconfigured when what answers is not Jellyfin's API at
    // that URL (the same words as a Misconfigured login's). Not counted.
    Result<PublicInfo> ProbePublicInfo() const;

private:
    std::chrono::milliseconds timeLimit_;
};

}  // namespace vandrel::jellyfin

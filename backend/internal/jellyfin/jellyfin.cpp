#include "internal/jellyfin/jellyfin.hpp"

#include <arpa/inet.h>
#include <sys/random.h>

#include <memory>
#include <optional>
#include <random>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/json/json_writer.hpp"
#include "internal/json/member.hpp"
#include "internal/metrics/counter.hpp"
#include "internal/text/text.hpp"

namespace vandrel::jellyfin {

namespace bj = boost::json;

namespace {

metrics::CounterVec mediaServerCalls("vandrel_media_server_calls_total",
                                     "Calls to the media server, by call and result.", "call", "result",
                                     {{"authenticate", "ok"},
                                      {"authenticate", "refused"},
                                      {"authenticate", "account_refused"},
                                      {"authenticate", "misconfigured"},
                                      {"authenticate", "unavailable"},
                                      {"refresh", "requested"},
                                      {"refresh", "refused"},
                                      {"refresh", "failed"},
                                      {"logout", "ok"},
                                      {"logout", "failed"}});

std::string clientAuthorization(std::string_view deviceId) {
    return fmt::format(R"(MediaBrowser Client="Vandrel", Device="Vandrel Web", DeviceId="{}", Version="1.0.0")",
                       deviceId);
}

// The header form that carries a user's token, for every call after the login.
std::string tokenAuthorization(std::string_view token) {
    return fmt::format(R"(Authorization: MediaBrowser Token="{}")", token);
}

// The client's address for the media server, when it is one (IPv4, or IPv6 without
// brackets); nothing else reaches the header.
std::optional<std::string> forwardedFor(std::string_view clientAddress) {
    if (clientAddress.empty() || clientAddress.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string text(clientAddress);
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), buf) != 1 && inet_pton(AF_INET6, text.c_str(), buf) != 1) return std::nullopt;
    return "X-Forwarded-For: " + text;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Names are taken as the media server sends them; bad UTF-8 in them is not ours to refuse.
bj::parse_options lenientUTF8() {
    bj::parse_options o;
    o.allow_invalid_utf8 = true;
    return o;
}

// What the transfer learnt of the answer. When the body is wanted it is fed to the
// parser only until one JSON value is complete; the rest is never read.
struct Answer {
    CURL* easy = nullptr;
    std::string status;  // code and reason as sent, from the last status line
    // Of the last answer's head (interim answers each bring one): what a misconfigured
    // URL shows itself by.
    std::string location;
    std::string contentType;
    char firstByte = 0;  // the body's first byte that is not white space
    bool wantBody = false;
    bj::stream_parser parser{bj::storage_ptr(), lenientUTF8()};
    boost::system::error_code parseError;
    bool stopped = false;      // the transfer was ended on purpose
    std::size_t received = 0;  // status, header and body bytes, redirects included
    bool tooLarge = false;     // ended because the answer passed kAnswerLimit

    std::size_t headerBytes = 0;

    // Counts n more bytes of the answer; false once it is too large.
    bool take(std::size_t n) {
        received += n;
        if (received <= kAnswerLimit) return true;
        tooLarge = stopped = true;
        return false;
    }
    // Header lines have a bound of their own, below curl's, so that a huge head is
    // refused like a huge body.
    bool takeHeader(std::size_t n) {
        constexpr std::size_t kHeaderLimit = 64 * 1024;
        headerBytes += n;
        if (headerBytes > kHeaderLimit) {
            tooLarge = stopped = true;
            return false;
        }
        return take(n);
    }
};

// A request that could be sent: POST with a body and its header lines, or GET.
struct Call {
    bool get = false;
    std::string url;
    std::vector<std::string> headers;
    std::string body;
};

// Redirects and interim answers each bring a status line; the last is the final answer's.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto& a = *static_cast<Answer*>(user);
    std::string_view line(data, size * n);
    // Returning less than given ends the transfer.
    if (!a.takeHeader(line.size())) return 0;
    if (line.starts_with("HTTP/")) {
        const std::size_t sp = line.find(' ');
        std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
        while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.remove_suffix(1);
        a.status = std::string(status);
        a.location.clear();
        a.contentType.clear();
        return size * n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    const std::string name = text::AsciiLower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // Kept short: they are only named in a log line.
    constexpr std::size_t kKept = 512;
    if (name == "location") a.location = std::string(value.substr(0, kKept));
    if (name == "content-type") a.contentType = text::AsciiLower(value.substr(0, kKept));
    return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto& a = *static_cast<Answer*>(user);
    if (!a.take(size * n)) return 0;
    for (std::size_t i = 0; a.firstByte == 0 && i < size * n; ++i) {
        if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n') a.firstByte = data[i];
    }
    long code = 0;
    curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &code);
    if (a.wantBody && code == 200) {
        a.parser.write_some(data, size * n, a.parseError);
        if (!a.parseError && !a.parser.done()) return size * n;
    }
    // Returning less than given ends the transfer; the answer is already known.
    a.stopped = true;
    return 0;
}

// Refuses what the media server's URL must not be: no scheme, no host, bad bytes.
// Unlike curl's own parsing, no scheme is guessed.
Result<void> checkURL(const std::string& url) {
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return InvalidError(fmt::format("parse {}: {}", text::Quote(url), curl_url_strerror(rc)));
    return {};
}

// Header values that would break the request head cannot be sent.
bool validHeaderValue(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// The calling thread's handle, with every option reset. Its connections stay open
// across resets, so one filing after another reaches the media server without a new
// TCP connection (and TLS handshake) each time.
CURL* ThreadHandle() {
    thread_local std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (h) curl_easy_reset(h.get());
    return h.get();
}

// Sends the call and waits for the answer's head (and body, when wanted); gives the
// status code, or the reason no answer came. A redirect is an answer like any other.
Result<long> send(const Call& call, Answer& a, std::chrono::milliseconds limit) {
    GlobalInit();
    CURL* const e = ThreadHandle();
    if (e == nullptr) return UnknownError("cannot create an HTTP handle");
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    for (const std::string& line : call.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    // curl would otherwise wait for "100 Continue" before sending larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    char errbuf[CURL_ERROR_SIZE] = "";
    a.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would turn the POST into a GET of a web page; it is reported instead.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    if (call.get) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(e);
    if (a.tooLarge)
        return TooLargeError(
            fmt::format("{} {}: the answer is too large", call.get ? "Get" : "Post", text::Quote(call.url)));
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.stopped)) {
        const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        return UnavailableError(fmt::format("{} {}: {}", call.get ? "Get" : "Post", text::Quote(call.url), reason));
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Member names match exactly or, failing that, regardless of letter case.
const bj::value* member(const bj::object& o, std::string_view name) { return json::FindMember(o, name); }

Result<void> readText(const bj::object& o, std::string_view name, std::string& out) {
    const bj::value* v = member(o, name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return InvalidError(fmt::format("json: member {} is not a string", text::Quote(name)));
    out = std::string(v->get_string());
    return {};
}

Result<AuthResult> decodeAuthValue(const bj::value& v) {
    if (!v.is_object()) return InvalidError("json: the answer is not an object");
    const bj::object& o = v.get_object();
    AuthResult res;
    if (auto r = readText(o, "AccessToken", res.AccessToken); !r) return r.error();
    const bj::value* user = member(o, "User");
    if (user == nullptr || user->is_null()) return res;
    if (!user->is_object()) return InvalidError("json: member \"User\" is not an object");
    if (auto r = readText(user->get_object(), "Id", res.User.Id); !r) return r.error();
    if (auto r = readText(user->get_object(), "Name", res.User.Name); !r) return r.error();
    return res;
}

// A name with a control character (C0, DEL or C1) could forge log lines and paths.
bool hasControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// The token is sent back inside a quoted header value and kept in the cookie.
bool usableToken(std::string_view t) {
    if (t.empty() || t.size() > kTokenLimit) return false;
    for (unsigned char c : t) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

Result<void> checkLogin(const AuthResult& r, bool hasUser) {
    if (!usableToken(r.AccessToken))
        return InvalidError(
            fmt::format("the answer's token is empty, longer than {} bytes or holds bytes a header "
                        "cannot carry",
                        kTokenLimit));
    if (!hasUser) return InvalidError("the answer names no user");
    if (r.User.Name.empty()) return InvalidError("the answer's user name is empty");
    if (hasControl(r.User.Name)) return InvalidError("the answer's user name holds a control character");
    return {};
}

// The first JSON value the parser has taken, completing one that ends with the body.
Result<AuthResult> finishAuthAnswer(Answer& a) {
    if (!a.parseError && !a.parser.done()) a.parser.finish(a.parseError);
    if (a.parseError) return InvalidError("json: " + a.parseError.message());
    return decodeAuthValue(a.parser.release());
}

// What shows that the URL does not lead to Jellyfin's API: a redirect (Jellyfin sends one
// to any path outside its base URL), 404 (a wrong path), or a web page where JSON or a
// plain refusal belongs. The words are for the operator.
std::optional<std::string> misconfiguration(long code, const Answer& a, std::string_view what) {
    if (code >= 300 && code <= 399)
        return fmt::format("JELLYFIN_URL answers {} with a redirect to {}: set it to the URL Jellyfin is served at",
                           what, a.location.empty() ? std::string("(no Location)") : text::Quote(a.location));
    if (code == 404)
        return fmt::format("JELLYFIN_URL answers {} with {}: set it to the URL Jellyfin is served at", what, a.status);
    if (code < 500 && (a.contentType.starts_with("text/html") || a.firstByte == '<'))
        return fmt::format("JELLYFIN_URL answers {} with a web page ({}): set it to the URL Jellyfin is served at",
                           what, a.status);
    return std::nullopt;
}

}  // namespace

void GlobalInit() {
    static const CURLcode once = curl_global_init(CURL_GLOBAL_ALL);
    (void)once;
}

Result<AuthResult> DecodeAuthResult(std::string_view body) {
    Answer a;
    a.parser.write_some(body.data(), body.size(), a.parseError);
    return finishAuthAnswer(a);
}

AuthOutcome Jellyfin::AuthenticateByName(std::string_view username, std::string_view password,
                                         std::string_view deviceId, std::string_view clientAddress) const {
    auto fail = [](AuthFailure kind, Error e) {
        static constexpr std::string_view kResult[] = {"refused", "account_refused", "misconfigured", "unavailable"};
        mediaServerCalls.Inc("authenticate", kResult[static_cast<int>(kind)]);
        return AuthOutcome(kind, std::move(e));
    };
    Call call;
    call.url = BaseURL + "/Users/AuthenticateByName";
    // Without a usable URL no media server can answer.
    if (auto r = checkURL(call.url); !r) return fail(AuthFailure::Unavailable, r.error());
    if (!validHeaderValue(deviceId) || deviceId.find('"') != std::string_view::npos)
        return fail(AuthFailure::Unavailable, InvalidError("unusable device id"));
    call.headers = {"Content-Type: application/json", "Authorization: " + clientAuthorization(deviceId)};
    if (auto xff = forwardedFor(clientAddress)) call.headers.push_back(std::move(*xff));
    call.body =
        json::Writer().BeginObject().Key("Pw").String(password).Key("Username").String(username).EndObject().Take();

    Answer a;
    a.wantBody = true;
    auto code = send(call, a, timeLimit_);
    if (!code) return fail(AuthFailure::Unavailable, code.error());
    const std::string status = "login failed: " + a.status;
    if (*code >= 500 && *code <= 599) return fail(AuthFailure::Unavailable, UnavailableError(status));
    if (auto wrong = misconfiguration(*code, a, "the login call"))
        return fail(AuthFailure::Misconfigured, MisconfiguredError(*wrong));
    if (*code == 403) return fail(AuthFailure::AccountRefused, DeniedError(status));
    if (*code >= 400 && *code <= 499) return fail(AuthFailure::Refused, DeniedError(status));
    if (*code != 200) return fail(AuthFailure::Unavailable, UnavailableError(status));
    // From here on the answer cannot be a login: it tells nothing of the password.
    if (!a.parseError && !a.parser.done()) a.parser.finish(a.parseError);
    if (a.parseError) return fail(AuthFailure::Unavailable, InvalidError("json: " + a.parseError.message()));
    const bj::value answer = a.parser.release();
    auto res = decodeAuthValue(answer);
    if (!res) return fail(AuthFailure::Unavailable, res.error());
    const bj::value* user = answer.is_object() ? member(answer.get_object(), "User") : nullptr;
    if (auto r = checkLogin(*res, user != nullptr && user->is_object()); !r)
        return fail(AuthFailure::Unavailable, r.error());
    mediaServerCalls.Inc("authenticate", "ok");
    return std::move(res.value());
}

Result<void> Jellyfin::RefreshLibrary(std::string_view token, const std::vector<MediaUpdate>& updates,
                                      std::string_view clientAddress) const {
    Call call;
    call.url = BaseURL + "/Library/Media/Updated";
    if (!checkURL(call.url) || !validHeaderValue(token)) {
        mediaServerCalls.Inc("refresh", "failed");
        return InvalidError("no call made: the URL or the token cannot be sent");
    }
    call.headers = {tokenAuthorization(token), "Content-Type: application/json"};
    if (auto xff = forwardedFor(clientAddress)) call.headers.push_back(std::move(*xff));
    json::Writer w;
    w.BeginObject().Key("Updates").BeginArray();
    for (const MediaUpdate& u : updates) {
        w.BeginObject().Key("Path").String(u.Path).Key("UpdateType").String(u.UpdateType).EndObject();
    }
    call.body = w.EndArray().EndObject().Take();

    Answer a;
    const auto code = send(call, a, timeLimit_);
    // Taken, no more: Jellyfin rescans after its own delay, and only inside a library.
    if (code && *code >= 200 && *code <= 299) {
        mediaServerCalls.Inc("refresh", "requested");
        return {};
    }
    // The token is no longer good: the user logged out, or the media server ended it.
    if (code && (*code == 401 || *code == 403)) {
        mediaServerCalls.Inc("refresh", "refused");
        return DeniedError(fmt::format("the user's token was refused ({})", *code));
    }
    mediaServerCalls.Inc("refresh", "failed");
    if (!code) return code.error();
    return UnavailableError(fmt::format("answered {}", a.status.empty() ? std::to_string(*code) : a.status));
}

void Jellyfin::Logout(std::string_view token, std::string_view clientAddress) const {
    Call call;
    call.url = BaseURL + "/Sessions/Logout";
    if (!checkURL(call.url) || !validHeaderValue(token)) return mediaServerCalls.Inc("logout", "failed");
    call.headers = {tokenAuthorization(token)};
    if (auto xff = forwardedFor(clientAddress)) call.headers.push_back(std::move(*xff));

    Answer a;
    const auto code = send(call, a, timeLimit_);
    mediaServerCalls.Inc("logout", code && *code >= 200 && *code <= 299 ? "ok" : "failed");
}

Result<PublicInfo> Jellyfin::ProbePublicInfo() const {
    Call call;
    call.get = true;
    call.url = BaseURL + "/System/Info/Public";
    if (auto r = checkURL(call.url); !r) return r.error();
    Answer a;
    a.wantBody = true;
    auto code = send(call, a, timeLimit_);
    if (!code) return code.error();
    if (auto wrong = misconfiguration(*code, a, "GET /System/Info/Public")) return MisconfiguredError(*wrong);
    if (*code != 200) return UnavailableError("GET /System/Info/Public answered " + a.status);
    if (!a.parseError && !a.parser.done()) a.parser.finish(a.parseError);
    if (a.parseError) return InvalidError("GET /System/Info/Public: the answer is not JSON: " + a.parseError.message());
    const bj::value v = a.parser.release();
    if (!v.is_object()) return InvalidError("GET /System/Info/Public: the answer is not an object");
    PublicInfo info;
    for (auto [name, out] : {std::pair{"ProductName", &info.ProductName}, std::pair{"ServerName", &info.ServerName},
                             std::pair{"Version", &info.Version}}) {
        if (auto r = readText(v.get_object(), name, *out); !r)
            return InvalidError("GET /System/Info/Public: " + r.error().message);
    }
    return info;
}

metrics::CounterVec& MediaServerCalls() { return mediaServerCalls; }

void CountLoginNotMade() { mediaServerCalls.Inc("authenticate", "unavailable"); }

void CountLogoutNotMade() { mediaServerCalls.Inc("logout", "failed"); }

void CountRefreshesNotMade(std::uint64_t n) { mediaServerCalls.Add("refresh", "failed", n); }

bool IsDeviceId(std::string_view id) {
    constexpr std::string_view kPrefix = "vandrel-";
    return id.size() == kPrefix.size() + 32 && id.starts_with(kPrefix) &&
           id.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string_view::npos;
}

std::string NewDeviceId() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // getrandom fails only on kernels older than 3.17; the id need not be secret.
    if (got < sizeof bytes) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    std::string id = "vandrel-";
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

}  // namespace vandrel::jellyfin

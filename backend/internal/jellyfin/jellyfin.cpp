#include "internal/jellyfin/jellyfin.hpp"

#include <memory>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/json/json_writer.hpp"
#include "internal/text/text.hpp"

namespace vandrel::jellyfin {

namespace bj = boost::json;

namespace {

constexpr std::string_view kClientAuthorization =
    R"(MediaBrowser Client="Vandrel", Device="Vandrel Web", DeviceId="vandrel-web", Version="1.0.0")";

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
    bool wantBody = false;
    bj::stream_parser parser{bj::storage_ptr(), lenientUTF8()};
    boost::system::error_code parseError;
    bool stopped = false;  // the transfer was ended on purpose
};

// A request that could be sent: method POST, a body and its header lines.
struct Call {
    std::string url;
    std::vector<std::string> headers;
    std::string body;
};

// Redirects and interim answers each bring a status line; the last is the final answer's.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto& a = *static_cast<Answer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        const std::size_t sp = line.find(' ');
        std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
        while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.remove_suffix(1);
        a.status = std::string(status);
    }
    return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto& a = *static_cast<Answer*>(user);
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
    if (rc != CURLUE_OK) return MakeError(fmt::format("parse {}: {}", text::Quote(url), curl_url_strerror(rc)));
    return {};
}

// Header values that would break the request head cannot be sent.
bool validHeaderValue(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Sends the call and waits for the answer's head (and body, when wanted); gives the
// status code, or the reason no answer came.
Result<long> post(const Call& call, Answer& a, std::chrono::milliseconds limit) {
    GlobalInit();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return MakeError("cannot create an HTTP handle");
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    for (const std::string& line : call.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    // curl would otherwise wait for "100 Continue" before sending larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    char errbuf[CURL_ERROR_SIZE] = "";
    CURL* e = h.get();
    a.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.stopped)) {
        const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        return MakeError(fmt::format("Post {}: {}", text::Quote(call.url), reason));
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Member names match exactly or, failing that, regardless of letter case (the last such
// member wins, as with repeated names).
const bj::value* member(const bj::object& o, std::string_view name) {
    if (const bj::value* v = o.if_contains(name)) return v;
    const bj::value* found = nullptr;
    for (const auto& kv : o) {
        if (text::EqualFold(kv.key(), name)) found = &kv.value();
    }
    return found;
}

Result<void> readText(const bj::object& o, std::string_view name, std::string& out) {
    const bj::value* v = member(o, name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return MakeError(fmt::format("json: member {} is not a string", text::Quote(name)));
    out = std::string(v->get_string());
    return {};
}

Result<AuthResult> decodeAuthValue(const bj::value& v) {
    if (!v.is_object()) return MakeError("json: the answer is not an object");
    const bj::object& o = v.get_object();
    AuthResult res;
    if (auto r = readText(o, "AccessToken", res.AccessToken); !r) return r.error();
    const bj::value* user = member(o, "User");
    if (user == nullptr || user->is_null()) return res;
    if (!user->is_object()) return MakeError("json: member \"User\" is not an object");
    if (auto r = readText(user->get_object(), "Id", res.User.Id); !r) return r.error();
    if (auto r = readText(user->get_object(), "Name", res.User.Name); !r) return r.error();
    return res;
}

// The first JSON value the parser has taken, completing one that ends with the body.
Result<AuthResult> finishAuthAnswer(Answer& a) {
    if (!a.parseError && !a.parser.done()) a.parser.finish(a.parseError);
    if (a.parseError) return MakeError("json: " + a.parseError.message());
    return decodeAuthValue(a.parser.release());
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

Result<AuthResult> Jellyfin::AuthenticateByName(std::string_view username, std::string_view password) const {
    Call call;
    call.url = BaseURL + "/Users/AuthenticateByName";
    if (auto r = checkURL(call.url); !r) return r.error();
    call.headers = {"Content-Type: application/json", "Authorization: " + std::string(kClientAuthorization)};
    call.body = json::Writer().BeginObject().Key("Pw").String(password).Key("Username").String(username)
                    .EndObject().Take();

    Answer a;
    a.wantBody = true;
    auto code = post(call, a, timeLimit_);
    if (!code) return code.error();
    if (*code != 200) return MakeError("login failed: " + a.status);
    return finishAuthAnswer(a);
}

void Jellyfin::RefreshLibrary(std::string_view token, const std::vector<MediaUpdate>& updates) const {
    Call call;
    call.url = BaseURL + "/Library/Media/Updated";
    if (!checkURL(call.url) || !validHeaderValue(token)) return;
    call.headers = {"Authorization: MediaBrowser Token=\"" + std::string(token) + "\"",
                    "Content-Type: application/json"};
    json::Writer w;
    w.BeginObject().Key("Updates").BeginArray();
    for (const MediaUpdate& u : updates) {
        w.BeginObject().Key("Path").String(u.Path).Key("UpdateType").String(u.UpdateType).EndObject();
    }
    call.body = w.EndArray().EndObject().Take();

    Answer a;
    (void)post(call, a, timeLimit_);
}

}  // namespace vandrel::jellyfin

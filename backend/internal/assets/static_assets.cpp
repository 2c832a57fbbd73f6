/*
 * Answers a request from a bundle with a file, a directory listing, a redirect or an error. Serve
 * settles redirects and unknown names first; only then does ServeFile check the conditional
 * headers, choose a content type and cut out the requested ranges. The result is written into the
 * Response passed along, and a step that ends the request early leaves the later ones undone, so
 * their order decides which headers an answer carries.
 */
#include "internal/assets/static_assets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/fs/fs.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/httpd/sniff.hpp"
#include "internal/text/text.hpp"

namespace vandrel::assets {
namespace {

using httpd::Request;
using httpd::Response;

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kIndexPage = "/index.html";

// The last element of the path without trailing slashes: "/docs/readme.txt/" gives "readme.txt"
// and "/docs/.." gives "..". The path is not cleaned here, so the result suits a redirect relative
// to the URL the client used.
std::string_view Base(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Relative redirects keep working when the assets are mounted below another path.
void LocalRedirect(const Request& req, Response& res, std::string location) {
    if (!req.query.empty()) location += "?" + req.query;
    res.headers.Set("Location", location);
    res.status = 301;
}

// Percent-escapes a name for use as a relative URL path.
std::string EscapePath(std::string_view name) {
    // "/" stays because directory names arrive with one at the end. "?", "#" and "%" are missing
    // here and get escaped; left bare they would start a query, a fragment or an escape in the
    // link.
    constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
    std::string out;
    // Only the first segment matters: "c:d.txt" becomes "./c:d.txt", while a colon after a slash
    // cannot be taken for the end of a scheme.
    std::string_view first = name.substr(0, name.find('/'));
    if (first.find(':') != std::string_view::npos) out = "./";  // would read as a scheme
    for (unsigned char c : name) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string EscapeHtml(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

void DirList(Response& res, const std::vector<DirEntry>& entries) {
    res.status = 200;
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const DirEntry& e : entries) {
        std::string name = e.name + (e.dir ? "/" : "");
        res.body += fmt::format("<a href=\"{}\">{}</a>\n", EscapePath(name), EscapeHtml(name));
    }
    res.body += "</pre>\n";
}

// True when a list of entity tags holds "*". Bundle files carry no entity tag, so no other
// member can match.
bool ListsAnyTag(std::string_view list) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (text::TrimSpace(list.substr(0, comma)) == "*") return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Answers If-Match and If-None-Match; returns true when that ended the request. Without
// an entity tag or a modification time only "*" can match, and If-Range never does.
bool CheckPreconditions(const Request& req, Response& res, std::string_view& range) {
    bool getOrHead = req.method == "GET" || req.method == "HEAD";
    std::string_view ifMatch = req.headers.Get("If-Match");
    // If-Match must hold before If-None-Match is looked at. An empty value counts as an absent
    // header.
    if (!ifMatch.empty() && !ListsAnyTag(ifMatch)) {
        res.status = 412;
        return true;
    }
    if (ListsAnyTag(req.headers.Get("If-None-Match"))) {
        res.status = getOrHead ? 304 : 412;
        return true;
    }
    if (getOrHead && !req.headers.Get("If-Range").empty()) range = {};
    return false;
}

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    // HTTP names the last byte itself, hence the minus one: start 7 and length 3 of 10 bytes give
    // "bytes 7-9/10".
    std::string ContentRange(std::uint64_t size) const {
        return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
    }
};

struct RangeRequest {
    std::vector<ByteRange> ranges;  // empty: the whole content
    std::string_view error;         // set: 416 with this text
    bool noOverlap = false;         // the error is that no range overlaps the content
};

std::optional<std::uint64_t> ParseOffset(std::string_view s) {
    if (s.size() > 19) return std::nullopt;
    return text::ParseDecimal(s, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

std::string_view TrimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One "a-b", "a-" or "-n" item of a Range header.
struct RangeItem {
    // kPastEnd is kept apart from kInvalid because ParseRange drops such an item when another one
    // overlaps the file, whereas an invalid item spoils the whole header.
    enum Kind { kRange, kPastEnd, kInvalid } kind;
    ByteRange range;
};

RangeItem ParseRangeItem(std::string_view item, std::uint64_t size) {
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return {RangeItem::kInvalid, {}};
    std::string_view first = TrimBlank(item.substr(0, dash));
    std::string_view last = TrimBlank(item.substr(dash + 1));
    if (first.empty()) {
        std::optional<std::uint64_t> n = ParseOffset(last);
        if (!n) return {RangeItem::kInvalid, {}};
        if (*n == 0) return {RangeItem::kPastEnd, {}};  // an empty suffix cannot be satisfied
        // A suffix longer than the file covers all of it: "-20" of 10 bytes gives start 0 and
        // length 10.
        std::uint64_t length = std::min(*n, size);
        return {RangeItem::kRange, {size - length, length}};
    }
    std::optional<std::uint64_t> start = ParseOffset(first);
    if (!start) return {RangeItem::kInvalid, {}};
    // Checked before the end is read, so that size - 1 further down cannot wrap: a start below
    // size means size is at least 1.
    if (*start >= size) return {RangeItem::kPastEnd, {}};
    if (last.empty()) return {RangeItem::kRange, {*start, size - *start}};
    std::optional<std::uint64_t> end = ParseOffset(last);
    if (!end || *end < *start) return {RangeItem::kInvalid, {}};
    // The end is inclusive and cut to the last byte: "5-100" of 10 bytes gives min(100, 9) - 5 + 1
    // = 5 bytes.
    return {RangeItem::kRange, {*start, std::min(*end, size - 1) - *start + 1}};
}

// Yields no ranges and no error for an absent header, and also for a list with only empty items
// such as "bytes=,".
RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
    RangeRequest r;
    if (header.empty()) return r;
    constexpr std::string_view kUnit = "bytes=";
    if (!header.starts_with(kUnit)) return {{}, "invalid range"};
    header.remove_prefix(kUnit.size());
    bool pastEnd = false;
    while (true) {
        std::size_t comma = header.find(',');
        std::string_view part = TrimBlank(header.substr(0, comma));
        if (!part.empty()) {
            RangeItem item = ParseRangeItem(part, size);
            if (item.kind == RangeItem::kInvalid) return {{}, "invalid range"};
            if (item.kind == RangeItem::kRange) r.ranges.push_back(item.range);
            pastEnd = pastEnd || item.kind == RangeItem::kPastEnd;
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    // An error only if nothing is left: "0-1,20-" of 10 bytes keeps the first range, "20-" alone
    // fails.
    if (pastEnd && r.ranges.empty()) return {{}, "invalid range: failed to overlap", true};
    return r;
}

std::string RandomBoundary() {
    std::random_device rd;
    std::string out;
    // The boundary is not compared with the file data; its randomness is what makes a clash
    // improbable. Zero padding stops small numbers from shortening it.
    for (int i = 0; i < 8; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

// Replaces the Content-Type that ServeFile has set; the file's own type moves into the header of
// each part. The body must be empty on entry, because the parts are appended to it.
void WriteMultipart(Response& res, std::string_view data, const std::vector<ByteRange>& ranges, std::string_view type) {
    std::string boundary = RandomBoundary();
    res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& r = ranges[i];
        // The line break before a delimiter belongs to the delimiter, not to the part's data, so
        // the first one goes without.
        res.body += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                boundary, r.ContentRange(data.size()), type);
        res.body.append(data.substr(r.start, r.length));
    }
    res.body += fmt::format("\r\n--{}--\r\n", boundary);
}

void ServeFile(const Request& req, Response& res, const File& file) {
    std::string_view range = req.headers.Get("Range");
    // Comes before any header is set, so 304 and 412 carry no Content-Type from here. It may also
    // clear range, which is why the header is read first.
    if (CheckPreconditions(req, res, range)) return;

    std::string type(TypeByExtension(file.name));
    if (type.empty()) type = httpd::DetectContentType(file.data);
    res.headers.Set("Content-Type", type);

    const std::uint64_t size = file.data.size();
    RangeRequest rr = ParseRange(range, size);
    if (rr.noOverlap && size == 0) {
        // Clients that send a range with every request still get an empty file.
        rr = {};
    } else if (!rr.error.empty()) {
        // Tells the client the real size; a malformed range gets its 416 without this header.
        if (rr.noOverlap) res.headers.Set("Content-Range", fmt::format("bytes */{}", size));
        return httpd::Error(res, rr.error, 416);
    }
    std::uint64_t total = 0;
    for (const ByteRange& r : rr.ranges) total += r.length;
    // "0-9,0-9" of 10 bytes adds up to 20, so the whole file goes out once with status 200.
    if (total > size) rr.ranges.clear();  // overlapping ranges asking for more than the file

    res.headers.Set("Accept-Ranges", "bytes");
    if (rr.ranges.empty()) {
        res.status = 200;
        res.body.assign(file.data);
    } else if (rr.ranges.size() == 1) {
        const ByteRange& r = rr.ranges.front();
        res.status = 206;
        res.headers.Set("Content-Range", r.ContentRange(size));
        res.body.assign(file.data.substr(r.start, r.length));
    } else {
        res.status = 206;
        WriteMultipart(res, file.data, rr.ranges, type);
    }
}

}  // namespace

// Compares the last extension in lower case: "app.js.map" is looked up as ".map", "theme.CSS" as
// ".css". The returned view points to a literal and stays valid.
std::string_view TypeByExtension(std::string_view fileName) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    }};
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    // Cutting off directories stops "dir.js/README" from passing as a script.
    std::string_view base = fileName.substr(fileName.rfind('/') + 1);
    std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext = text::AsciiLower(base.substr(dot));
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return {};
}

std::string CleanPath(std::string_view path) {
    std::string rooted = "/";
    rooted += path;
    return fs::Clean(rooted);
}

void FileServer::Serve(const Request& req, Response& res) const {
    const std::string& path = req.path;
    if (!path.starts_with("/")) return httpd::Error(res, kNotFound, 404);
    // Decided before the lookup, so it redirects for directories that do not exist too.
    if (path.ends_with(kIndexPage)) return LocalRedirect(req, res, "./");

    std::string name = CleanPath(path);
    Node node = bundle_->Lookup(name);
    if (!node.file && !node.dir) return httpd::Error(res, kNotFound, 404);

    // Canonical URLs: directories end in "/", files do not.
    bool trailingSlash = path.ends_with("/");
    // trailingSlash comes from the raw path because CleanPath drops the slash. "/docs" is sent to
    // "docs/", which the client resolves against the parent.
    if (node.dir && !trailingSlash) return LocalRedirect(req, res, std::string(Base(path)) + "/");
    // The slash makes the file look like a directory to the client, so the link climbs out of it
    // first: "/docs/readme.txt/" leads to "../readme.txt".
    if (node.file && trailingSlash) return LocalRedirect(req, res, "../" + std::string(Base(path)));

    if (node.file) return ServeFile(req, res, *node.file);
    // The root would give "//index.html", which matches no key in the bundle.
    std::string index = (name == "/" ? "" : name) + std::string(kIndexPage);
    if (const File* f = bundle_->Lookup(index).file) return ServeFile(req, res, *f);
    DirList(res, *node.dir);
}

httpd::Task<void> StaticAssets(httpd::Exchange& ex) {
    // Built on the first call and shared by later ones; Serve is const and keeps no state between
    // requests.
    static const FileServer server(WebBundle());
    server.Serve(ex.req, ex.res);
    co_return;
}

}  // namespace vandrel::assets

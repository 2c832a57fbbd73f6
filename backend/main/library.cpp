#include "main/library.hpp"

#include <cerrno>

#include "filing/rescans.hpp"
#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/confined.hpp"
#include "internal/fs/fs.hpp"
#include "internal/httpd/blocking.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/json/json_writer.hpp"
#include "internal/naming/naming.hpp"
#include "internal/syserr/syserr.hpp"
#include "main/json_body.hpp"
#include "main/media_lane.hpp"

namespace vandrel::app {

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

// The name a rename gives: the last element of to, or the last non-empty one when to
// ends in "/" (the trailing "/" is dropped on the way to the disk, so that element is
// the name the entry gets).
std::string_view NewName(std::string_view to) {
    while (to.ends_with('/')) to.remove_suffix(1);
    const std::size_t slash = to.rfind('/');
    return slash == std::string_view::npos ? to : to.substr(slash + 1);
}

// SafeJoin's result relative to the user root it was confined beneath.
std::string_view Rel(const std::string& root, const std::string& path) { return fs::Below(root, path).value_or(""); }

constexpr std::string_view kTooLong = "file name too long";

constexpr std::string_view kNoSuchFolder = "no such folder";

// A path that a link would lead out of the user root is refused like a path that names a
// place outside it; any other failure is the system's own, told relative to the root.
void FileFailure(httpd::Response& res, const Error& e, const std::string& root) {
    if (e.code == Code::Escapes) return httpd::Error(res, "forbidden", 403);
    httpd::Error(res, syserr::RelativeTo(e.message, root), 500);
}

std::string StripOneSlash(std::string s) {
    if (s.starts_with('/')) s.erase(0, 1);
    return s;
}

// What goes before each name in a row's "Path": the listing's own path, cleaned, with its
// slash; nothing for the user root.
std::string PathPrefix(const std::string& listing) {
    if (listing.empty()) return {};
    std::string prefix = fs::Clean(listing);
    if (prefix == ".") return {};
    if (!prefix.ends_with('/')) prefix += '/';
    return prefix;
}

// One row of a listing as its JSON object, as the service's JSON writer would write it.
void AppendRow(std::string& out, std::string_view prefix, const fs::ListedEntry& row) {
    out += "{\"Name\":";
    json::AppendString(out, row.name);
    out += ",\"Path\":";
    if (prefix.empty()) {
        json::AppendString(out, row.name);
    } else {
        std::string path;
        path.reserve(prefix.size() + row.name.size());
        path.append(prefix).append(row.name);
        json::AppendString(out, path);
    }
    out += row.isDir ? ",\"IsDir\":true" : ",\"IsDir\":false";
    out += ",\"Size\":";
    out += std::to_string(row.info.size);
    out += ",\"Mtime\":";
    out += std::to_string(row.info.mtime);
    out += '}';
}

// Whether AppendString writes s as it is, between its quotes.
bool PlainText(std::string_view s) {
    for (const unsigned char c : s)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    return true;
}

std::size_t Digits(std::int64_t v) { return std::to_string(v).size(); }

// The length AppendRow gives the row, without writing it when its names are plain.
std::size_t RowLength(std::string_view prefix, const fs::ListedEntry& row, std::string& scratch) {
    if (!PlainText(prefix) || !PlainText(row.name)) {
        scratch.clear();
        AppendRow(scratch, prefix, row);
        return scratch.size();
    }
    constexpr std::size_t kFixed = std::string_view(R"({"Name":"","Path":"","IsDir":,"Size":,"Mtime":})").size();
    return kFixed + 2 * row.name.size() + prefix.size() + (row.isDir ? 4 : 5) + Digits(row.info.size) +
           Digits(row.info.mtime);
}

// Writes a listing as a JSON array in pieces of about kListPiece bytes, so that a folder
// of a hundred thousand files never stands in memory as one text. The length is counted
// first, so that the answer keeps its Content-Length and its connection.
httpd::Task<void> StreamListing(httpd::Exchange& ex, const std::string& listing,
                                const std::vector<fs::ListedEntry>& rows) {
    constexpr std::size_t kListPiece = 64 * 1024;
    const std::string prefix = PathPrefix(listing);
    std::string piece;
    std::uint64_t length = 2 + (rows.size() - 1) + 1;  // brackets, commas, the final line feed
    for (const auto& row : rows) length += RowLength(prefix, row, piece);
    // What the buffered answer would have been given: its type is sniffed from "[{".
    ex.res.status = 200;
    ex.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    ex.res.headers.Set("Content-Length", std::to_string(length));
    if (co_await ex.StartStreaming()) co_return;
    piece.clear();
    piece.reserve(kListPiece + 4096);
    piece += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) piece += ',';
        AppendRow(piece, prefix, rows[i]);
        if (piece.size() >= kListPiece) {
            if (co_await ex.WriteBody(piece)) co_return;
            piece.clear();
        }
    }
    piece += "]\n";
    co_await ex.WriteBody(piece);
}

}  // namespace

httpd::Handler handleList(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto user = RequireUser(app, ex);
        if (!user) co_return;
        const std::string& root = user->root;
        if (!ex.req.QueryIsValid()) co_return httpd::Error(ex.res, "bad query", 400);
        const std::string listing = StripOneSlash(ex.req.QueryParam("path"));
        if (!fs::CheckPathLimits(listing)) co_return httpd::Error(ex.res, kTooLong, 400);
        std::string dir = root;
        if (!listing.empty()) {
            auto joined = fs::SafeJoin(root, listing);
            if (!joined) co_return httpd::Error(ex.res, "forbidden", 403);
            dir = std::move(joined.value());
        }

        auto rows = co_await httpd::Blocking([&]() -> Result<fs::Listing> {
            auto userRoot = fs::OpenUserRoot(app.absMediaRoot, root);
            // A user root that is not there yet: the folder asked for is not there either.
            if (!userRoot && userRoot.error().code == Code::NotFound)
                return NotFoundError(syserr::Text("open", dir, ENOENT));
            if (!userRoot) return userRoot.error();
            return fs::List(*userRoot, Rel(root, dir));
        });
        if (!rows && rows.error().code == Code::NotFound) co_return httpd::Error(ex.res, kNoSuchFolder, 404);
        if (!rows) co_return FileFailure(ex.res, rows.error(), root);
        if (rows->entries.empty()) co_return httpd::Json(ex.res, "null");
        co_await StreamListing(ex, listing, rows->entries);
    };
}

httpd::Handler handleRename(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = RequireSession(app, ex);
        if (!claims) co_return;
        const auto body = co_await ReadJsonValue(ex);
        if (!body || !(body->is_object() || body->is_null())) co_return httpd::Error(ex.res, "bad json", 400);
        const auto from = TextMember(*body, "from");
        const auto to = TextMember(*body, "to");
        if (!from || !to) co_return httpd::Error(ex.res, "bad json", 400);

        const std::string_view name = NewName(*to);
        if (name.find('.') != std::string_view::npos && !naming::MatchesFinalName(name))
            co_return httpd::Error(ex.res, "new name must match YYYY.MM.DD.Description.ext", 400);

        const auto root = UserRoot(app, *claims);
        if (!root) co_return httpd::Error(ex.res, "forbidden", 403);
        if (!fs::CheckPathLimits(*from) || !fs::CheckPathLimits(*to)) co_return httpd::Error(ex.res, kTooLong, 400);
        const auto src = fs::SafeJoin(*root, *from);
        if (!src) co_return httpd::Error(ex.res, "forbidden", 403);
        const auto dst = fs::SafeJoin(*root, *to);
        if (!dst) co_return httpd::Error(ex.res, "forbidden", 403);

        const fs::DirMode mode = FolderMode(app);
        const auto moved = co_await httpd::Blocking([&]() -> Result<void> {
            auto userRoot = fs::OpenUserRoot(app.absMediaRoot, *root, &mode);
            // No media root to make the user root in: the rename fails as it would on its own.
            if (!userRoot && userRoot.error().code == Code::NotFound)
                return NotFoundError(syserr::LinkText("rename", *src, *dst, ENOENT));
            if (!userRoot) return userRoot.error();
            if (app.log.DryRun()) {
                // The parents are made in a dry run too; only a way out is reported.
                auto made = fs::MakeDirs(*userRoot, fs::Parent(Rel(*root, *dst)), mode);
                if (!made && made.error().code == Code::Escapes) return made.error();
                app.log.Logf("[DRY] mv {} -> {}", *src, *dst);
                return {};
            }
            return fs::Rename(*userRoot, Rel(*root, *src), Rel(*root, *dst), mode);
        });
        if (!moved) co_return FileFailure(ex.res, moved.error(), *root);
        if (app.rescans != nullptr)
            app.rescans->AddAll(claims->JFToken,
                                {{*src, "Deleted", ClientOf(ex.req)}, {*dst, "Created", ClientOf(ex.req)}});
        httpd::Json(ex.res, kOk);
    };
}

httpd::Handler handleDeleteFile(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto user = RequireUser(app, ex);
        if (!user) co_return;
        const std::string& root = user->root;
        // An undecodable query must not read as an empty path, which names the whole root.
        if (!ex.req.QueryIsValid()) co_return httpd::Error(ex.res, "bad query", 400);
        const bool recursive = ex.req.QueryParam("recursive") == "true";
        const std::string path = ex.req.QueryParam("path");
        if (!fs::CheckPathLimits(path)) co_return httpd::Error(ex.res, kTooLong, 400);
        const auto target = fs::SafeJoin(root, path);
        if (!target) co_return httpd::Error(ex.res, "forbidden", 403);
        const std::string_view rel = Rel(root, *target);
        // The folder itself is the user's place in the library, and where uploads are
        // filed: never removed through the API, even empty, however it is spelled.
        if (rel.empty()) co_return httpd::Error(ex.res, "the whole folder cannot be deleted", 400);

        // Dry-run does not apply: a deletion always deletes.
        const auto removed = co_await httpd::Blocking([&]() -> Result<void> {
            auto userRoot = fs::OpenUserRoot(app.absMediaRoot, root);
            if (!userRoot && userRoot.error().code == Code::NotFound) {
                if (recursive) return {};  // missing counts as removed
                return NotFoundError(syserr::Text("remove", *target, ENOENT));
            }
            if (!userRoot) return userRoot.error();
            return recursive ? fs::RemoveAll(*userRoot, rel) : fs::Remove(*userRoot, rel);
        });
        if (!removed) co_return FileFailure(ex.res, removed.error(), root);
        if (app.rescans != nullptr) app.rescans->Add(user->claims.JFToken, {*target, "Deleted", ClientOf(ex.req)});
        httpd::Json(ex.res, kOk);
    };
}

}  // namespace vandrel::app

#include "main/library.hpp"

#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/fs.hpp"
#include "internal/fs/ops.hpp"
#include "internal/httpd/blocking.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/json/json_writer.hpp"
#include "internal/naming/naming.hpp"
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

std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string StripOneSlash(std::string s) {
    if (s.starts_with('/')) s.erase(0, 1);
    return s;
}

}  // namespace

httpd::Handler handleList(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = CurrentUser(ex.req);
        if (!claims) co_return httpd::Error(ex.res, "unauthorized", 401);
        const auto root = UserRoot(app, *claims);
        if (!root) co_return httpd::Error(ex.res, "forbidden", 403);
        if (!ex.req.QueryIsValid()) co_return httpd::Error(ex.res, "bad query", 400);
        const std::string listing = StripOneSlash(ex.req.QueryParam("path"));
        std::string dir = *root;
        if (!listing.empty()) {
            auto joined = fs::SafeJoin(*root, listing);
            if (!joined) co_return httpd::Error(ex.res, "forbidden", 403);
            dir = std::move(joined.value());
        }

        struct Row {
            fs::DirEntry entry;
            fs::FileInfo info;
        };
        auto rows = co_await httpd::Blocking([&]() -> Result<std::vector<Row>> {
            auto entries = fs::ReadDir(dir);
            if (!entries) return entries.error();
            std::vector<Row> out;
            out.reserve(entries->size());
            for (auto& e : *entries) {
                // An entry that vanished since the directory was read is still listed.
                auto info = fs::Lstat(dir + "/" + e.name);
                out.push_back(Row{std::move(e), info ? *info : fs::FileInfo{}});
            }
            return out;
        });
        if (!rows) co_return httpd::Error(ex.res, rows.error().text, 500);
        if (rows->empty()) co_return httpd::Json(ex.res, "null");

        json::Writer w;
        w.BeginArray();
        for (const auto& row : *rows) {
            const std::string path = listing.empty() ? row.entry.name : fs::Clean(listing + "/" + row.entry.name);
            w.BeginObject()
                .Key("Name").String(row.entry.name)
                .Key("Path").String(path)
                .Key("IsDir").Bool(row.entry.isDir)
                .Key("Size").Int(row.info.size)
                .Key("Mtime").Int(row.info.mtime)
                .EndObject();
        }
        w.EndArray();
        httpd::Json(ex.res, w.str());
    };
}

httpd::Handler handleRename(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = CurrentUser(ex.req);
        if (!claims) co_return httpd::Error(ex.res, "unauthorized", 401);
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
        const auto src = fs::SafeJoin(*root, *from);
        if (!src) co_return httpd::Error(ex.res, "forbidden", 403);
        const auto dst = fs::SafeJoin(*root, *to);
        if (!dst) co_return httpd::Error(ex.res, "forbidden", 403);

        const auto moved = co_await httpd::Blocking([&]() -> Result<void> {
            // A failure here shows up as the rename's own failure.
            (void)fs::MkdirAll(Parent(*dst), 0755);
            if (debuglog::DryRun) {
                debuglog::Logf("[DRY] mv {} -> {}", *src, *dst);
                return {};
            }
            return fs::RenameNoReplace(*src, *dst);
        });
        if (!moved) co_return httpd::Error(ex.res, moved.error().text, 500);
        std::vector<Change> changes{{*src, "Deleted"}, {*dst, "Created"}};
        co_await RefreshOnLane(app, claims->JFToken, std::move(changes));
        httpd::Json(ex.res, kOk);
    };
}

httpd::Handler handleDeleteFile(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto claims = CurrentUser(ex.req);
        if (!claims) co_return httpd::Error(ex.res, "unauthorized", 401);
        const auto root = UserRoot(app, *claims);
        if (!root) co_return httpd::Error(ex.res, "forbidden", 403);
        // An undecodable query must not read as an empty path, which names the whole root.
        if (!ex.req.QueryIsValid()) co_return httpd::Error(ex.res, "bad query", 400);
        const bool recursive = ex.req.QueryParam("recursive") == "true";
        const auto target = fs::SafeJoin(*root, ex.req.QueryParam("path"));
        if (!target) co_return httpd::Error(ex.res, "forbidden", 403);

        // Dry-run does not apply: a deletion always deletes.
        const auto removed = co_await httpd::Blocking([&] {
            return recursive ? fs::RemoveAll(*target) : fs::Remove(*target);
        });
        if (!removed) co_return httpd::Error(ex.res, removed.error().text, 500);
        std::vector<Change> changes{{*target, "Deleted"}};
        co_await RefreshOnLane(app, claims->JFToken, std::move(changes));
        httpd::Json(ex.res, kOk);
    };
}

}  // namespace vandrel::app
